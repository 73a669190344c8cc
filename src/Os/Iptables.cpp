/*
 * Runs iptables and iptables-save through the given command runner and draws its answers from exit
 * results and printed rules. Methods for rules build their words with ruleCommand(); runIptables()
 * adds the lock option, and runTool() finds the program, sets the limits and fills the output
 * text. The object keeps no state of the tables, so each question is asked of the system anew.
 * Checks and changes are separate runs, and another program can change the tables between them.
 */
#include "Os/Iptables.h"

#include <chrono>

#include "Os/SystemToolPath.h"

namespace Os {
namespace {

constexpr std::chrono::milliseconds kIptablesTimeoutMs{10000};
constexpr std::size_t kMaxIptablesOutputBytes = std::size_t{64} * 1024;
// Bounds deleteRule(), which runs two commands for each copy it removes.
constexpr int kMaxCopiesRemoved = 64;

// The operation comes before the chain, as iptables expects: table "mangle", "-A", chain "C" and
// the rule words give -t mangle -A C and then the rule.
std::vector<std::string> ruleCommand(const std::string& table, const std::string& operation, const std::string& chain,
                                     const std::vector<std::string>& rule) {
    std::vector<std::string> arguments{"-t", table, operation, chain};
    arguments.insert(arguments.end(), rule.begin(), rule.end());
    return arguments;
}

}  // namespace

Iptables::Iptables(ICommandRunner& runner) : runner_(runner) {}

bool Iptables::present() const { return !SystemToolPath::resolve("iptables").empty(); }

bool Iptables::resetChain(const std::string& table, const std::string& chain, std::string& output) const {
    // -N refuses a chain that already exists, so an existing one is flushed instead; jumps to it
    // from other chains stay in place.
    if (chainExists(table, chain)) return runIptables({"-t", table, "-F", chain}, output);
    return runIptables({"-t", table, "-N", chain}, output);
}

bool Iptables::appendRule(const std::string& table, const std::string& chain, const std::vector<std::string>& rule,
                          std::string& output) const {
    return runIptables(ruleCommand(table, "-A", chain, rule), output);
}

bool Iptables::ensureRuleFirst(const std::string& table, const std::string& chain, const std::vector<std::string>& rule,
                               std::string& output) const {
    // A failing check is the normal case when the rule is absent, so its message is kept from the
    // caller.
    std::string ignored;
    if (runIptables(ruleCommand(table, "-C", chain, rule), ignored)) return true;
    return runIptables(ruleCommand(table, "-I", chain, rule), output);
}

bool Iptables::deleteRule(const std::string& table, const std::string& chain,
                          const std::vector<std::string>& rule) const {
    std::string output;
    for (int copy = 0; copy < kMaxCopiesRemoved; ++copy) {
        // -D removes one matching copy at a time, so the check is repeated until it finds none.
        if (!runIptables(ruleCommand(table, "-C", chain, rule), output)) return true;
        if (!runIptables(ruleCommand(table, "-D", chain, rule), output)) return false;
    }
    // The limit was reached with every deletion accepted; false tells the caller that copies may
    // be left.
    return false;
}

bool Iptables::deleteChain(const std::string& table, const std::string& chain) const {
    if (!chainExists(table, chain)) return true;
    std::string output;
    // -X refuses a chain that still holds rules, hence the flush. It also refuses one that other
    // rules jump to, so the caller must delete those rules first.
    runIptables({"-t", table, "-F", chain}, output);
    return runIptables({"-t", table, "-X", chain}, output);
}

bool Iptables::chainExists(const std::string& table, const std::string& chain) const {
    std::string output;
    return runIptables({"-t", table, "-S", chain}, output);
}

// Reads the -S listing line by line. "-P INPUT ACCEPT" is passed over, while "-P INPUT DROP", an
// "-N" line or an "-A" line means the table is in use. A failed listing counts as in use.
bool Iptables::isTableUnused(const std::string& table) const {
    std::string output;
    if (!runIptables({"-t", table, "-S"}, output)) return false;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        const std::string accept = " ACCEPT";
        // Both ends of the line are tested, because a rule such as "-A INPUT -j ACCEPT" ends in
        // the same word.
        const bool policyAccept = line.rfind("-P ", 0) == 0 && line.size() >= accept.size() &&
                                  line.compare(line.size() - accept.size(), accept.size(), accept) == 0;
        if (!line.empty() && !policyAccept) return false;
        start = end + 1;
    }
    return true;
}

bool Iptables::hasChainStartingWith(const std::string& prefix) const {
    std::string output;
    if (!runTool("iptables-save", {}, output)) return false;
    // iptables-save writes each chain on a line that begins with ':'. Tying the match to a line
    // start keeps text inside a rule from counting; the second test covers the very first line.
    return output.find("\n:" + prefix) != std::string::npos || output.rfind(":" + prefix, 0) == 0;
}

bool Iptables::runIptables(const std::vector<std::string>& arguments, std::string& output) const {
    // Added here and not in runTool(), which also runs iptables-save.
    std::vector<std::string> withLock{"-w"};
    withLock.insert(withLock.end(), arguments.begin(), arguments.end());
    return runTool("iptables", withLock, output);
}

bool Iptables::runTool(const std::string& tool, const std::vector<std::string>& arguments, std::string& output) const {
    const std::string path = SystemToolPath::resolve(tool);
    if (path.empty()) {
        output = tool + " is not installed";
        return false;
    }
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CommandOptions options;
    options.timeout = kIptablesTimeoutMs;
    options.maxOutputBytes = kMaxIptablesOutputBytes;
    const CommandResult result = runner_.run(argv, options);
    output = result.output;
    // A command that did not start has its reason in error, so callers find the message in output
    // either way.
    if (!result.started) output = result.error;
    return result.succeeded();
}

}  // namespace Os
