// A client tunnel takes the default route before its handshake has shown a path behind it: until then the hosts
// the program names (the service it keeps its link to) are routed around it.
#include <mutex>

#include "WireGuard/WireGuardWrapperBase.h"
#include "WireGuard/WrapperLog.h"

namespace WireGuard {

using namespace WrapperLog;

// The base refuses, so without a platform's own version each host only gets a warning, nothing is
// recorded for the interface, and releaseConnectingExceptions later returns false.
bool WireGuardWrapperBase::platformAddRoutingException(const std::string& /*host*/,
                                                       const std::string& /*interfaceName*/) {
    return false;
}

bool WireGuardWrapperBase::platformRemoveRoutingException(const std::string& /*host*/,
                                                          const std::string& /*interfaceName*/) {
    return false;
}

// Replaces the whole list for later connects; hosts already recorded for an interface stay in
// connectingExceptionsByInterface and are still released from there.
void WireGuardWrapperBase::keepOutsideConnectingTunnels(std::vector<std::string> hosts) {
    const std::lock_guard lock(connectingExceptionsMutex);
    connectingExceptionHosts = std::move(hosts);
}

// Works on a copy of the list, so connectingExceptionsMutex is not held during the platform's
// route changes. Only hosts the platform accepted are recorded, because only those have an
// exception to take back.
void WireGuardWrapperBase::keepHostsOutsideConnectingTunnel(const std::string& interfaceName) {
    std::vector<std::string> hosts;
    {
        const std::lock_guard lock(connectingExceptionsMutex);
        hosts = connectingExceptionHosts;
    }
    std::vector<std::string> kept;
    for (const auto& host : hosts) {
        if (platformAddRoutingException(host, interfaceName)) {
            kept.push_back(host);
            info(QStringLiteral("WireGuardWrapperBase: %1 kept outside %2 until its handshake")
                     .arg(text(host), text(interfaceName)));
        } else {
            warning(QStringLiteral("WireGuardWrapperBase: could not keep %1 outside %2 while it connects: %3")
                        .arg(text(host), text(interfaceName), text(getLastError())));
        }
    }
    const std::lock_guard lock(connectingExceptionsMutex);
    // An empty result also clears what an earlier attempt recorded for this interface name, so a
    // release does not remove exceptions this attempt never added.
    if (kept.empty())
        connectingExceptionsByInterface.erase(interfaceName);
    else
        connectingExceptionsByInterface[interfaceName] = std::move(kept);
}

// True means a record was found and handled, even if some removals failed; an inactive tunnel or a
// second call gives false. The two mutexes are taken one after the other, never nested.
bool WireGuardWrapperBase::releaseConnectingExceptions(const std::string& tunnelId) {
    std::optional<std::string> interfaceName;
    {
        const std::lock_guard lock(tunnelMutex);
        interfaceName = activeInterfaceLocked(tunnelId);
    }
    if (!interfaceName) return false;
    std::vector<std::string> kept;
    {
        const std::lock_guard lock(connectingExceptionsMutex);
        const auto found = connectingExceptionsByInterface.find(*interfaceName);
        if (found == connectingExceptionsByInterface.end()) return false;
        // Taking the record out under the lock, before the slow removals, lets only one of two
        // concurrent callers work through it.
        kept = std::move(found->second);
        connectingExceptionsByInterface.erase(found);
    }
    for (const auto& host : kept) {
        if (platformRemoveRoutingException(host, *interfaceName))
            info(QStringLiteral("WireGuardWrapperBase: %1 follows the routes of %2 again")
                     .arg(text(host), text(*interfaceName)));
        else
            warning(QStringLiteral("WireGuardWrapperBase: %1 stays outside %2 until it goes: %3")
                        .arg(text(host), text(*interfaceName), text(getLastError())));
    }
    return true;
}

}  // namespace WireGuard
