// Who may use which tunnel. Every member of the helper's group may drive it, so each tunnel belongs to the
// uid that created it: another member may not read its keys, change it or end it. Root may use every
// tunnel the helper made; an interface the helper did not make is nobody's to change through it.
#include "Helper/IPCListener/Win/Server/ArgumentValidation.h"
#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Helper/IPCListener/Win/Server/WireGuardHelperWin.h"
#include "Utils/CoreLogger.h"

bool WireGuardHelperWin::callerOwns(const std::u16string& interfaceName) const {
    if (!instances.count(interfaceName)) return false;
    if (requestCaller.isRoot()) return true;
    const auto owner = instanceOwners.find(interfaceName);
    return owner != instanceOwners.end() && owner->second == requestCaller.uid;
}

bool WireGuardHelperWin::mayUseTunnel(const std::u16string& interfaceName, std::string_view command) const {
    if (callerOwns(interfaceName)) return true;
    const std::string why =
        instances.count(interfaceName) ? "it belongs to another user" : "the helper did not create that interface";
    CoreLogger::warning("Refusing " + std::string(command) + " on " + toUtf8(interfaceName) + " for uid " +
                            std::to_string(requestCaller.uid) + ": " + why,
                        __FILE__, __LINE__);
    return false;
}

bool WireGuardHelperWin::mayUseTunnelName(const std::u16string& tunnel, std::string_view command) const {
    if (isValidInterfaceName(tunnel)) return mayUseTunnel(tunnel, command);
    // Any other name stands for the full tunnel it was recorded on; a record of a tunnel that has gone is
    // dropped by fullTunnelFor, which also finds only the caller's own full tunnels for a new name.
    const auto recorded = routing.tunnelFullTunnels.find(tunnel);
    if (recorded == routing.tunnelFullTunnels.end() || !instances.count(recorded->second)) return true;
    return mayUseTunnel(recorded->second, command);
}

void WireGuardHelperWin::removeCallersTunnelsAndPorts() {
    std::vector<std::u16string> own;
    for (const auto& [interfaceName, process] : instances) {
        if (callerOwns(interfaceName)) own.push_back(interfaceName);
    }
    for (const auto& interfaceName : own) removeInterface(interfaceName);
    network->releaseReservedUdpPortsOf(requestCaller.uid);
}
