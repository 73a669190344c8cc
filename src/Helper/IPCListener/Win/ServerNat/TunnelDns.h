#pragma once

#include <string>
#include <vector>

#include "Os/ICommandRunner.h"
#include "Platform/NameResolutionPolicy.h"

// A tunnel's DNS servers while it runs (SET_DNS) and their removal afterwards. Where systemd-resolved
// runs, each tunnel's link gets its servers; a full tunnel also gets the name-resolution policy rule,
// which sends every lookup to its servers (without systemd-resolved the rule is the only effect).
// Used from the command thread and the service thread, never at the same time.
class TunnelDns {
public:
    TunnelDns(Os::ICommandRunner& runner, NameResolutionPolicy::Settings settings);

    bool setDns(const std::u16string& interfaceName, const std::vector<std::u16string>& servers, bool fullTunnel);
    void clearDns(const std::u16string& interfaceName);
    void removeNameResolutionPolicy(const std::string& reason);
    bool hasNameResolutionPolicy() const { return !nameResolutionPolicyInterface.empty(); }
    // The interfaces whose DNS servers were set and not yet cleared, in the order they were first set.
    const std::vector<std::u16string>& dnsInterfaces() const { return dnsInterfaceNames; }

private:
    bool setLinkServers(const std::string& interfaceName, const std::vector<std::string>& servers);

    Os::ICommandRunner& runner;
    std::string resolvectlPath;
    NameResolutionPolicy policy;
    std::vector<std::u16string> dnsInterfaceNames;
    std::u16string nameResolutionPolicyInterface;
};
