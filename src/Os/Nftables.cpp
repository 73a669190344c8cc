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

std::optional<std::string> Nftables::listTable(const std::string& family, const std::string& table) const {
    std::string output;
    if (!runNft({"list", "table", family, table}, {}, output)) return std::nullopt;
    return output;
}

bool Nftables::deleteTable(const std::string& family, const std::string& table, std::string& output) const {
    // Declaring the table first makes the deletion succeed when it did not exist.
    return apply("table " + family + " " + table + " {}\ndelete table " + family + " " + table + "\n", output);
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
