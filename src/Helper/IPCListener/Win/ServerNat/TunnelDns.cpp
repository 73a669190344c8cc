/*
 * Applies a tunnel's DNS servers to its network link and, for a full tunnel, to a name resolution
 * policy, and takes both back later. setDns checks its input, sets the link's servers, records the
 * interface name and then adds the policy; clearDns works from those records. Once the input has
 * passed, only the link step can make setDns return false: a policy that cannot be added just logs
 * a warning.
 */
#include "Helper/IPCListener/Win/ServerNat/TunnelDns.h"

#include <algorithm>
#include <stdexcept>

#include "Helper/IPCListener/Win/Server/ArgumentValidation.h"
#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Os/Resolvectl.h"
#include "Utils/CoreLogger.h"

namespace {

// Refused input may not even be well-formed text; its log line must not fail in turn.
std::string forLog(const std::u16string& text) {
    try {
        return toUtf8(text);
    } catch (const std::range_error&) {
        return "(malformed text)";
    }
}

}  // namespace

// Members are initialised in the order the class declares them, so resolvectlPath is copied before
// settings is moved into policy. Declaring policy first would read the path from a moved-from
// object.
TunnelDns::TunnelDns(Os::ICommandRunner& commandRunner, NameResolutionPolicy::Settings settings)
    : runner(commandRunner), resolvectlPath(settings.resolvectlPath), policy(commandRunner, std::move(settings)) {}

bool TunnelDns::setDns(const std::u16string& interfaceName, const std::vector<std::u16string>& servers,
                       bool fullTunnel) {
    // Checked before anything reaches a log line, a command line or the resolver file.
    if (!isValidInterfaceName(interfaceName) || servers.empty()) {
        CoreLogger::error("Refusing tunnel DNS for interface " + forLog(interfaceName), __FILE__, __LINE__);
        return false;
    }
    // One bad address refuses the whole list, before any server has been applied.
    for (const auto& server : servers) {
        if (!isIpv4Address(server)) {
            CoreLogger::error("Refusing DNS server that is not an IPv4 address: " + forLog(server), __FILE__, __LINE__);
            return false;
        }
    }
    const std::string name = toUtf8(interfaceName);
    const std::vector<std::string> serverTexts = toUtf8Lines(servers);
    // A failure here returns before the interface is recorded, so clearDns will not try to revert
    // this link.
    if (!setLinkServers(name, serverTexts)) return false;
    // Setting DNS again on the same interface keeps its single entry and its place in the list.
    if (std::find(dnsInterfaceNames.begin(), dnsInterfaceNames.end(), interfaceName) == dnsInterfaceNames.end()) {
        dnsInterfaceNames.push_back(interfaceName);
    }
    if (fullTunnel) {
        std::string message;
        if (policy.add(name, serverTexts, message)) {
            // Only one interface is remembered as the policy's owner. A later full tunnel replaces
            // the name, and clearing the earlier tunnel then leaves the policy in place.
            nameResolutionPolicyInterface = interfaceName;
            CoreLogger::info("Name resolution policy for " + name + ": " + message, __FILE__, __LINE__);
        } else {
            CoreLogger::warning("No name resolution policy for " + name + ": " + message, __FILE__, __LINE__);
        }
    }
    CoreLogger::info("Tunnel DNS set on " + name, __FILE__, __LINE__);
    return true;
}

bool TunnelDns::setLinkServers(const std::string& interfaceName, const std::vector<std::string>& servers) {
    if (resolvectlPath.empty()) {
        // Without systemd-resolved there are no per-link servers; a full tunnel's rule carries them.
        CoreLogger::debug("No per-interface DNS servers without systemd-resolved for " + interfaceName, __FILE__,
                          __LINE__);
        return true;
    }
    const Os::Resolvectl resolvectl(runner, resolvectlPath);
    std::string output;
    CoreLogger::debug("Executing: resolvectl dns " + interfaceName, __FILE__, __LINE__);
    if (!resolvectl.setLinkServers(interfaceName, servers, output)) {
        CoreLogger::error("Failed to set tunnel DNS on " + interfaceName + ". Output: " + output, __FILE__, __LINE__);
        return false;
    }
    // Answers cached from the previous servers would otherwise still be served. The result is
    // ignored, since the new servers are already set.
    resolvectl.flushCaches(output);
    return true;
}

void TunnelDns::clearDns(const std::u16string& interfaceName) {
    // Done before the list lookup, so the early return below cannot skip the policy.
    if (nameResolutionPolicyInterface == interfaceName) removeNameResolutionPolicy("of " + toUtf8(interfaceName));
    const auto listed = std::find(dnsInterfaceNames.begin(), dnsInterfaceNames.end(), interfaceName);
    if (listed == dnsInterfaceNames.end()) return;
    if (!resolvectlPath.empty()) {
        std::string output;
        if (!Os::Resolvectl(runner, resolvectlPath).revertLink(toUtf8(interfaceName), output)) {
            CoreLogger::warning("Failed to clear tunnel DNS on " + toUtf8(interfaceName) + ". Output: " + output,
                                __FILE__, __LINE__);
        }
    }
    // The entry goes even when the revert failed, so a second clearDns does not retry the link.
    dnsInterfaceNames.erase(listed);
}

void TunnelDns::removeNameResolutionPolicy(const std::string& reason) {
    std::string message;
    if (policy.remove(message)) {
        // Forgotten only on success: after a failure hasNameResolutionPolicy() stays true and the
        // removal can be tried again.
        nameResolutionPolicyInterface.clear();
        if (!message.empty()) CoreLogger::info("Name resolution policy " + reason + ": " + message, __FILE__, __LINE__);
    } else {
        CoreLogger::warning("Name resolution policy " + reason + ": " + message, __FILE__, __LINE__);
    }
}
