/*
 * Composes a single command, unshare launching nft, and lets the caller's runner execute it. If
 * either tool cannot be resolved, the runner is not called and the result carries only an error.
 */
#include "Os/ScratchNetworkNamespace.h"

#include "Os/SystemToolPath.h"

namespace Os {
namespace {

constexpr std::chrono::seconds kLimit{20};
constexpr std::size_t kOutputBytes = 64 * 1024;

CommandResult notStarted(const std::string& why) {
    CommandResult result;
    result.error = why;
    return result;
}

}  // namespace

CommandResult ScratchNetworkNamespace::applyNftables(ICommandRunner& runner, const std::string& ruleset,
                                                     bool privileged) {
    const std::string unshare = SystemToolPath::resolve("unshare");
    const std::string nft = SystemToolPath::resolve("nft");
    if (unshare.empty()) return notStarted("unshare is not installed");
    if (nft.empty()) return notStarted("nft is not installed");
    std::vector<std::string> argv{unshare};
    if (!privileged) {
        // Creating a network namespace takes a privilege that an ordinary user gains only inside a
        // new user namespace.
        argv.push_back("--user");
        argv.push_back("--map-root-user");
    }
    // The "--" ends unshare's own options, so -f goes to nft; "-f -" makes nft read the ruleset
    // from standard input.
    argv.insert(argv.end(), {"--net", "--", nft, "-f", "-"});
    CommandOptions options;
    options.timeout = kLimit;
    options.maxOutputBytes = kOutputBytes;
    options.input = ruleset;
    return runner.run(argv, options);
}

}  // namespace Os
