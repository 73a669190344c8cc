/*
 * Builds the device mode announcement from what IDeviceModeSource reports and passes it to the
 * send function. A successful send records the addresses and, for a server, the public IP; the two
 * conditional senders compare the present state with that record. A deferred or failed
 * announcement leaves the record untouched.
 */
#include "Signalling/DeviceModeAnnouncer.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Signalling/IDeviceModeSource.h"
#include "Utils/SourceLog.h"

bool DeviceModeAnnouncer::sendDeviceModeUpdate(const QString& mode) {
    DeviceModePayload payload;
    payload.deviceName = source.deviceName();
    payload.mode = mode;
    if (source.hasAddressManager()) source.readNetwork(payload);
    // A server is announced only with its tunnel up and its details readable. Nothing here
    // schedules a retry after a deferral, so a caller has to ask again.
    if (mode == QLatin1String("server")) {
        switch (source.serverTunnel()) {
            case IDeviceModeSource::ServerTunnel::Missing:
                logInfo("WebSocket: Server tunnel not ready yet; deferring VPN_DEVICE_MODE_UPDATE.");
                return false;
            case IDeviceModeSource::ServerTunnel::Activating:
                logInfo("WebSocket: Server tunnel still activating; deferring VPN_DEVICE_MODE_UPDATE.");
                return false;
            case IDeviceModeSource::ServerTunnel::Up:
                break;
        }
        try {
            payload.server = source.serverSide();
        } catch (const std::exception& e) {
            logWarning(QStringLiteral("WebSocket: Server config unavailable (%1); deferring VPN_DEVICE_MODE_UPDATE.")
                           .arg(e.what()));
            return false;
        }
    }
    nlohmann::json built;
    try {
        built = payload.build();
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Server public key unavailable (%1); not sending VPN_DEVICE_MODE_UPDATE.")
                     .arg(e.what()));
        return false;
    }
    if (!send(built)) return false;
    // Recorded only after the send. Without server details the public address is cleared, which
    // makes the next sendDeviceModeUpdateIfChanged send again.
    lastAddresses = payload.addresses;
    if (payload.server)
        lastPublicAddress = payload.server->publicIp;
    else
        lastPublicAddress.reset();
    return true;
}

// No value means the addresses cannot be known, which differs from an empty list.
std::optional<DeviceModePayload::AddressList> DeviceModeAnnouncer::currentAddresses() const {
    if (!source.hasAddressManager()) return std::nullopt;
    DeviceModePayload probe;
    source.readNetwork(probe);
    return probe.addresses;
}

// Needs an earlier announcement to compare with, and treats unknown current addresses as
// unchanged.
bool DeviceModeAnnouncer::sendDeviceModeUpdateIfAddressesChanged(const QString& mode) {
    if (!lastAddresses) return false;
    const auto current = currentAddresses();
    if (!current || DeviceModePayload::sameAddresses(*current, *lastAddresses)) return false;
    logInfo(
        "WebSocket: Interface addresses are no longer the ones in the last VPN_DEVICE_MODE_UPDATE; sending another");
    return sendDeviceModeUpdate(mode);
}

// Here anything unknown leads to sending: only a complete record that matches both the public IP
// and the addresses holds the announcement back.
bool DeviceModeAnnouncer::sendDeviceModeUpdateIfChanged(const QString& mode) {
    const auto current = currentAddresses();
    if (current && lastAddresses && lastPublicAddress && *lastPublicAddress == source.currentPublicIp() &&
        DeviceModePayload::sameAddresses(*current, *lastAddresses)) {
        logDebug(
            "WebSocket: Public IP and interface addresses are the ones in the last VPN_DEVICE_MODE_UPDATE; not "
            "sending another");
        return false;
    }
    logInfo(
        "WebSocket: Public IP or interface addresses are not the ones in the last VPN_DEVICE_MODE_UPDATE, or none "
        "is on record; sending one");
    return sendDeviceModeUpdate(mode);
}
