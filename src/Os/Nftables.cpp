/*
 * Runs nft through the command runner for applying, checking and listing. The public calls that
 * need nft's answer go through runNft, which looks up the tool anew each time, sets the time and
 * output limits and overwrites output with what nft printed or why it did not run. Rulesets travel
 * as standard input.
 */
#include "Os/Nftables.h"

#include <chrono>

#include "Os/SystemToolPath.h"

namespace Os {
namespace {

constexpr std::chrono::milliseconds kNftTimeoutMs{10000};
constexpr std::size_t kMaxNftOutputBytes = std::size_t{256} * 1024;

}  // namespace

Nftables::Nftables(ICommandRunner& runner) : runner_(runner) {}

bool Nftables::present() const { return !SystemToolPath::resolve("nft").empty(); }

bool Nftables::apply(const std::string& ruleset, std::string& output) const {
    return runNft({"-f", "-"}, ruleset, output);
}

bool Nftables::check(const std::string& ruleset, std::string& output) const {
    return runNft({"--check", "-f", "-"}, ruleset, output);
}

std::optional<NftablesTableListing> Nftables::listTable(const std::string& family, const std::string& table,
                                                        std::string& output) const {
    if (runNft({"-a", "list", "table", family, table}, {}, output)) return NftablesTableListing::parse(output);
    // A missing table is an error to nft, as is a failing nft: only the list of tables tells them apart.
    std::string tables;
    // Goes to a string of its own, so that output still holds the message of the failed listing.
    if (!runNft({"list", "tables", family}, {}, tables)) return std::nullopt;
    // The newline makes the name match whole: looking for "filter" must not find "filter2". A
    // table that is there means the first call failed for another reason.
    if (tables.find("table " + family + " " + table + "\n") != std::string::npos) return std::nullopt;
    return NftablesTableListing{};
}

bool Nftables::runNft(const std::vector<std::string>& arguments, const std::string& input, std::string& output) const {
    const std::string nft = SystemToolPath::resolve("nft");
    if (nft.empty()) {
        output = "nft is not installed";
        return false;
    }
    std::vector<std::string> argv{nft};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CommandOptions options;
    options.timeout = kNftTimeoutMs;
    options.maxOutputBytes = kMaxNftOutputBytes;
    options.input = input;
    const CommandResult result = runner_.run(argv, options);
    output = result.output;
    if (!result.started) output = result.error;
    return result.succeeded();
}

}  // namespace Os
