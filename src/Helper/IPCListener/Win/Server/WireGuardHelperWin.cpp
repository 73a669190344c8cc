/*
 * Carries the helper from opening its command socket to tearing down its tunnels. run() claims the
 * socket, clears what an earlier helper left in routes, name resolution, NAT and port
 * reservations, then has the server pass requests to handleRequest() while its own thread waits
 * for helperRunning to turn false. requestStop() clears that flag from another thread. The routing
 * lookups read shared records and take no lock themselves.
 */
#include "Helper/IPCListener/Win/Server/WireGuardHelperWin.h"

#include <algorithm>

#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Utils/CoreLogger.h"

namespace {

constexpr std::chrono::seconds kRunLoopTickSeconds{1};

}  // namespace

WireGuardHelperWin::WireGuardHelperWin(HelperSettings helperSettings,
                                       std::unique_ptr<INetworkConfiguration> networkConfiguration,
                                       std::unique_ptr<IPacketServices> packetServices)
    : settings(std::move(helperSettings)),
      pipeServer(settings.socketPath, settings.allowedGroup, settings.allowedUser),
      network(std::move(networkConfiguration)),
      packets(std::move(packetServices)),
      natTypeCheck(std::make_shared<NatTypeCheck>()) {}

WireGuardHelperWin::~WireGuardHelperWin() {
    pipeServer.stop();
    // The check's thread uses the packet services, so it must end before the members are
    // destroyed; destroying a std::thread that is still joinable would also terminate the process.
    if (natTypeCheckWorker.joinable()) natTypeCheckWorker.join();
}

bool WireGuardHelperWin::run() {
    CoreLogger::info("WireGuardHelperWin service is running...", __FILE__, __LINE__);
    // The socket first: a second helper must fail here, before it undoes the running helper's routes.
    if (!pipeServer.open()) {
        CoreLogger::critical("QuillmereHelper cannot serve commands without its socket " + settings.socketPath,
                             __FILE__, __LINE__);
        return false;
    }
    network->cleanupPreviousRoutingExceptions();
    network->removeNameResolutionPolicy(u"left by a previous helper");
    network->removeLeftOverNatDiversion();
    network->releaseLeftOverPortReservations();
    if (!pipeServer.start([this](const Os::PeerCredentials& caller, const std::u16string& request,
                                 std::u16string& response) { handleRequest(caller, request, response); })) {
        return false;
    }
    {
        // The flag is tested before the first wait, so a SHUTDOWN served before this point ends
        // the loop at once.
        std::unique_lock lock(runLoopMutex);
        while (helperRunning) runLoopWakeUp.wait_for(lock, kRunLoopTickSeconds);
    }
    // The server thread is joined first, so that no command touches the tunnel tables while they are
    // torn down.
    pipeServer.stop();
    stopAllInstances();
    CoreLogger::info("WireGuardHelperWin service is stopping...", __FILE__, __LINE__);
    return true;
}

void WireGuardHelperWin::requestStop() {
    {
        // Under the mutex the change cannot fall between the loop's test and its wait, where the
        // notification would be lost.
        std::lock_guard lock(runLoopMutex);
        helperRunning = false;
    }
    runLoopWakeUp.notify_all();
}

bool WireGuardHelperWin::hasInterfaceState(const std::u16string& name) const {
    if (routing.fullTunnelGateways.count(name) || routing.tunnelRoutes.count(name) ||
        routing.installedRoutingExceptions.count(name) || routing.peerEndpointExceptions.count(name) ||
        routing.serverEndpointIps.count(name)) {
        return true;
    }
    // This map runs from a dependent tunnel to its full tunnel, so the name is sought among the
    // values.
    return std::any_of(routing.tunnelFullTunnels.begin(), routing.tunnelFullTunnels.end(),
                       [&name](const auto& entry) { return entry.second == name; });
}

bool WireGuardHelperWin::isFullTunnel(const std::u16string& interfaceName) const {
    // A record with an empty route list does not make a full tunnel.
    const auto routes = routing.tunnelRoutes.find(interfaceName);
    return routes != routing.tunnelRoutes.end() && !routes->second.empty();
}

void WireGuardHelperWin::forgetCachedConfiguration(const std::u16string& interfaceName) {
    std::lock_guard lock(uapiConfigCacheMutex);
    uapiConfigCache.erase(interfaceName);
}
