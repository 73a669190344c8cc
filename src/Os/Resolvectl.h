#pragma once

#include <string>
#include <vector>

#include "Os/ICommandRunner.h"

namespace Os {

// Per-link DNS settings of systemd-resolved through resolvectl(1).
class Resolvectl {
public:
    static constexpr const char* kDefaultBusSocketPath = "/run/systemd/resolve/io.systemd.Resolve";

    // toolPath: resolvectl's absolute path; empty means not installed.
    Resolvectl(ICommandRunner& runner, std::string toolPath);

    // Whether systemd-resolved runs (its socket is there) and resolvectl is installed.
    static bool resolvedRunning(const std::string& busSocketPath = kDefaultBusSocketPath);

    bool setLinkServers(const std::string& link, const std::vector<std::string>& servers, std::string& output) const;
    // Sends every lookup that no other link claims more specifically to this link's servers.
    bool routeAllLookups(const std::string& link, std::string& output) const;
    // Drops every DNS setting of the link.
    bool revertLink(const std::string& link, std::string& output) const;
    bool flushCaches(std::string& output) const;

private:
    bool run(const std::vector<std::string>& arguments, std::string& output) const;

    ICommandRunner& runner_;
    std::string toolPath_;
};

}  // namespace Os
