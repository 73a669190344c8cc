/*
 * Keeps the table of health-check responders, one per interface name, and passes STUN requests on
 * to StunClient and NatBehaviorCheck. Every method that touches the table holds listenersMutex_
 * for its whole run, so starting, stopping and reading statistics exclude one another. The STUN
 * calls take no lock, so a slow server does not hold up the responders.
 */
#include "Helper/IPCListener/Win/PacketServices/PacketServices.h"

#include "Helper/IPCListener/Win/PacketServices/StunClient.h"
#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Utils/CoreLogger.h"

// natCheck_ copies the member, not the parameter, which has been moved from by then.
PacketServices::PacketServices(std::vector<StunEndpoint> stunServers)
    : stunServers_(std::move(stunServers)), natCheck_(stunServers_) {}

PacketServices::~PacketServices() { stopAllProbeListeners(); }

std::optional<std::string> PacketServices::healthCheckDataJson(const std::u16string& interfaceName) {
    std::lock_guard lock(listenersMutex_);
    const auto listener = probeListeners_.find(interfaceName);
    if (listener == probeListeners_.end()) return std::nullopt;
    // Still under the lock, so no other thread can stop and destroy the responder while its
    // statistics are read.
    return listener->second->healthCheckDataJson();
}

void PacketServices::startProbeListener(const std::u16string& interfaceName, const std::string& address) {
    std::lock_guard lock(listenersMutex_);
    auto& listener = probeListeners_[interfaceName];
    // The old responder stops before its successor is made, because both use kProbePort. For a new
    // interface the slot is still null and there is nothing to stop.
    if (listener) listener->stop();
    listener = std::make_unique<UdpProbeListener>(address, kProbePort);
    listener->start();
    CoreLogger::info("Started UDP probe echo listener on " + address + ":" + std::to_string(kProbePort) +
                         " for interface " + toUtf8(interfaceName),
                     "", 0);
}

void PacketServices::stopProbeListener(const std::u16string& interfaceName) {
    std::lock_guard lock(listenersMutex_);
    const auto listener = probeListeners_.find(interfaceName);
    if (listener == probeListeners_.end()) return;
    listener->second->stop();
    probeListeners_.erase(listener);
    CoreLogger::info("Stopped and deleted UDP probe listener for interface: " + toUtf8(interfaceName), "", 0);
}

void PacketServices::stopAllProbeListeners() {
    std::lock_guard lock(listenersMutex_);
    // Each responder is stopped before clear destroys it, as in stopProbeListener.
    for (auto& [interfaceName, listener] : probeListeners_) listener->stop();
    probeListeners_.clear();
}

std::optional<std::pair<std::string, std::string>> PacketServices::stunBind(const StunEndpoint& server,
                                                                            std::uint16_t localPort,
                                                                            double timeoutSeconds) {
    return StunClient::stunBind(server, localPort, timeoutSeconds);
}

NatCheckResult PacketServices::checkNatBehavior(const std::optional<StunEndpoint>& server, std::uint16_t localPort) {
    return natCheck_.checkNatBehavior(server, localPort);
}
