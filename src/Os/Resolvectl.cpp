/*
 * Turns each DNS operation on a link into a resolvectl command line. The operations share run,
 * which puts the tool's path in front, limits time and output, and hands back the text and whether
 * the command succeeded. Whether the service is there at all is a separate static check, which the
 * operations do not make themselves.
 */
#include "Os/Resolvectl.h"

#include <sys/stat.h>

#include <chrono>

#include "Os/SystemToolPath.h"

namespace Os {
namespace {

constexpr std::chrono::milliseconds kResolvectlTimeoutMs{10000};
constexpr std::size_t kMaxResolvectlOutputBytes = std::size_t{64} * 1024;

}  // namespace

Resolvectl::Resolvectl(ICommandRunner& runner, std::string toolPath)
    : runner_(runner), toolPath_(std::move(toolPath)) {}

bool Resolvectl::resolvedRunning(const std::string& busSocketPath) {
    struct stat status {};
    return ::stat(busSocketPath.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
           !SystemToolPath::resolve("resolvectl").empty();
}

bool Resolvectl::setLinkServers(const std::string& link, const std::vector<std::string>& servers,
                                std::string& output) const {
    // Two servers A and B on eth0 give "dns eth0 A B". With no servers only "dns eth0" is left,
    // which shows the link's servers and sets nothing.
    std::vector<std::string> arguments{"dns", link};
    arguments.insert(arguments.end(), servers.begin(), servers.end());
    return run(arguments, output);
}

bool Resolvectl::routeAllLookups(const std::string& link, std::string& output) const {
    // "~." is a routing domain that matches every name. The second command runs only if the first
    // succeeds, and output holds the text of the last one run. If the second fails, the first
    // stays in effect until revertLink.
    return run({"domain", link, "~."}, output) && run({"default-route", link, "yes"}, output);
}

bool Resolvectl::revertLink(const std::string& link, std::string& output) const {
    return run({"revert", link}, output);
}

bool Resolvectl::flushCaches(std::string& output) const { return run({"flush-caches"}, output); }

bool Resolvectl::run(const std::vector<std::string>& arguments, std::string& output) const {
    // Fails before the runner is called, since there is no program to name.
    if (toolPath_.empty()) {
        output = "resolvectl is not installed";
        return false;
    }
    std::vector<std::string> argv{toolPath_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CommandOptions options;
    options.timeout = kResolvectlTimeoutMs;
    options.maxOutputBytes = kMaxResolvectlOutputBytes;
    const CommandResult result = runner_.run(argv, options);
    // A tool that ran explains a failure in its own output; one that never started leaves only the
    // runner's error.
    output = result.started ? result.output : result.error;
    return result.succeeded();
}

}  // namespace Os
