/*
 * Talks to the gateway for the workers: makes a mapping through UPnP or, failing that, NAT-PMP,
 * and takes it down again. An attempt looks up the device's address on the default route once and
 * hands it to both protocols. A mapping is recorded after the gateway has accepted it, together
 * with the protocol and address used, and removal relies on that record to choose the protocol and
 * to recognise its own entry. Each attempt and each removal opens its gateway session anew.
 */
#include <arpa/inet.h>
#include <miniupnpc/upnpcommands.h>

#include <QMap>
#include <QString>

#include "Utils/CriticalErrorType.h"
#include "Utils/Logger.h"
#include "Utils/SentryLogUploadManager.h"
#include "WireGuard/GatewayAnswer.h"
#include "WireGuard/GatewayRoute.h"
#include "WireGuard/NatPmpSession.h"
#include "WireGuard/PortForwardingManager.h"
#include "WireGuard/UpnpDiscovery.h"
#include "WireGuard/WrapperLog.h"

namespace WireGuard {
namespace {

constexpr int kDiscoveryDelayMilliseconds = 1000;
// Reading, adding and deleting must name the same protocol, as a gateway identifies an entry by
// external port and protocol together.
constexpr const char* kProtocol = "UDP";

using WrapperLog::text;

// The gateway's entry for an external UDP port, read into buffers of the sizes miniupnpc writes.
struct UpnpEntry {
    // Stays false both when the gateway has no such entry and when the query fails.
    bool exists = false;
    // The LAN address the entry forwards to; empty when exists is false.
    std::string internalClient;
    std::string description;

    static UpnpEntry read(const UpnpDiscovery& gateway, const std::string& port) {
        // 16 bytes hold the longest dotted address, 15 characters, and its terminator; 6 hold
        // "65535" and its terminator.
        char client[16] = {};
        char internalPort[6] = {};
        char description[80] = {};
        char enabled[4] = {};
        char lease[16] = {};
        UpnpEntry entry;
        entry.exists = UPNP_GetSpecificPortMappingEntry(gateway.controlUrl(), gateway.serviceType(), port.c_str(),
                                                        kProtocol, nullptr, client, internalPort, description, enabled,
                                                        lease) == UPNPCOMMAND_SUCCESS;
        if (entry.exists) {
            // Both texts come from the gateway and later reach the log, so they pass through
            // GatewayAnswer::printable with their buffer sizes. The client text is also what
            // callers compare with this device's address.
            entry.internalClient = GatewayAnswer::printable(client, sizeof(client));
            entry.description = GatewayAnswer::printable(description, sizeof(description));
        }
        return entry;
    }
};

// Called when neither protocol can work: UPnP has already failed and NAT-PMP does not start. The
// context tells a gateway that was found but did not map ("yes_but_failed") from none found
// ("no").
void reportNatPmpInitFailure(const std::string& interfaceName, int port, bool upnpAvailable, int code) {
    Logger::error(QStringLiteral("Port forwarding completely failed: UPnP invalid, NAT-PMP init error %1").arg(code),
                  __FILE__, __LINE__);
    QMap<QString, QString> context;
    context.insert(QStringLiteral("interface_name"), text(interfaceName));
    context.insert(QStringLiteral("listen_port"), QString::number(port));
    context.insert(QStringLiteral("upnp_available"), upnpAvailable ? QStringLiteral("yes_but_failed") : "no");
    context.insert(QStringLiteral("natpmp_error_code"), QString::number(code));
    context.insert(QStringLiteral("protocol_attempted"), QStringLiteral("both"));
    SentryLogUploadManager::safeReportError(
        PORT_FORWARDING_INIT_FAILED,
        QStringLiteral("Port forwarding failed: UPnP unavailable, NAT-PMP init error %1").arg(code), context);
}

}  // namespace

bool PortForwardingManager::tryPortForwarding(const std::string& interfaceName, int port) {
    const auto route = GatewayRoute::find();
    // Empty without a route. Both protocols then fail, but they still run far enough to note the
    // reason.
    const std::string localAddress = route ? route->localAddress : std::string();
    bool upnpAvailable = false;
    if (tryUpnpMapping(interfaceName, port, localAddress, upnpAvailable)) return true;
    return tryNatPmpMapping(interfaceName, port, localAddress, upnpAvailable);
}

// Returns true once the gateway holds a mapping to localAddress. gatewayFound is only ever set to
// true here, so the caller must start it at false.
bool PortForwardingManager::tryUpnpMapping(const std::string& interfaceName, int port, const std::string& localAddress,
                                           bool& gatewayFound) {
    const UpnpDiscovery gateway(lastGatewayOutcome, kDiscoveryDelayMilliseconds);
    if (!gateway.isValid()) return false;
    // Set before the refusals below, so that a later NAT-PMP report can tell a refusing gateway
    // from a missing one.
    gatewayFound = true;
    const std::string lanAddress = gateway.lanAddress();
    // A gateway reached from another address lies on a different network from the default route,
    // and a mapping there would not lead to the address peers use.
    if (localAddress.empty() || lanAddress != localAddress) {
        noteRefusal(
            interfaceName,
            QStringLiteral("PortForwardingManager: The UPnP gateway was reached from %1, not from %2 on the "
                           "route to the default gateway; not mapping through it")
                .arg(text(lanAddress), localAddress.empty() ? QStringLiteral("no address") : text(localAddress)));
        return false;
    }
    const std::string portText = std::to_string(port);
    // An older entry of this device is cleared; another device's entry is never touched.
    const UpnpEntry existing = UpnpEntry::read(gateway, portText);
    // An entry for another client ends the UPnP attempt, and the caller goes on to NAT-PMP.
    if (existing.exists && existing.internalClient != localAddress) {
        noteRefusal(interfaceName, QStringLiteral("PortForwardingManager: UDP port %1 on the gateway is mapped to %2 "
                                                  "(\"%3\"); leaving it to that device")
                                       .arg(port)
                                       .arg(text(existing.internalClient), text(existing.description)));
        return false;
    }
    // On a renewal this is normally the entry made last time, so it is replaced and not extended.
    // The result is not checked, because the add that follows decides the outcome.
    if (existing.exists)
        UPNP_DeletePortMapping(gateway.controlUrl(), gateway.serviceType(), portText.c_str(), kProtocol, nullptr);
    const std::string lease = std::to_string(kLeaseSeconds);
    // The external and internal ports are the same, since peers are told the listen port. The
    // lease of 3600 seconds lets the entry lapse by itself if the process dies without removing
    // it.
    const int added =
        UPNP_AddPortMapping(gateway.controlUrl(), gateway.serviceType(), portText.c_str(), portText.c_str(),
                            localAddress.c_str(), kMappingDescription, kProtocol, nullptr, lease.c_str());
    if (added != UPNPCOMMAND_SUCCESS) {
        noteRefusal(interfaceName, QStringLiteral("PortForwardingManager: The UPnP gateway refused to map UDP port %1: "
                                                  "%2")
                                       .arg(port)
                                       .arg(added));
        return false;
    }
    // removeIfMoved later compares this address with the current one, so it must be the address
    // the gateway forwards to.
    recordMapping(interfaceName, {port, MappingKind::Upnp, localAddress});
    return true;
}

// Asks for the public address first and for the mapping second, and accepts nothing but the exact
// port. Failed requests and unread answers return false without a log line of their own here.
bool PortForwardingManager::tryNatPmpMapping(const std::string& interfaceName, int port,
                                             const std::string& localAddress, bool upnpAvailable) {
    NatPmpSession session;
    // Comes before the address check, so a failed start is reported even when the device has no
    // route.
    if (const int code = session.initialise(); code != 0) {
        reportNatPmpInitFailure(interfaceName, port, upnpAvailable, code);
        return false;
    }
    if (localAddress.empty()) return false;
    natpmpresp_t answer{};
    // The answer is read only if the request was sent.
    if (session.requestPublicAddress() < 0 || session.readAnswer(NATPMP_RESPTYPE_PUBLICADDRESS, answer) != 0) {
        return false;
    }
    char publicAddress[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &answer.pnu.publicaddress.addr, publicAddress, sizeof(publicAddress));
    // Checked before a mapping is requested, so an address that fails the test leaves nothing to
    // undo on the gateway.
    if (!GatewayAnswer::isUnicastIPv4(publicAddress)) {
        noteRefusal(interfaceName, QStringLiteral("PortForwardingManager: The NAT-PMP gateway's public address %1 is "
                                                  "not one peers can reach; not mapping through it")
                                       .arg(QString::fromLatin1(publicAddress)));
        return false;
    }
    // Loses nothing, because startPortForwarding admits ports from 1 to 65535 only.
    const auto wanted = static_cast<std::uint16_t>(port);
    if (session.requestUdpMapping(wanted, kLeaseSeconds) < 0 ||
        session.readAnswer(NATPMP_RESPTYPE_UDPPORTMAPPING, answer) != 0) {
        return false;
    }
    // A reference into answer, so reading another reply overwrites these values; the refusal is
    // logged before that happens.
    const auto& mapped = answer.pnu.newportmapping;
    // A NAT-PMP gateway may choose another public port than the one asked for. A request for 51820
    // answered with 51821 is refused here, and so is a lifetime of 0, which means no mapping is
    // held.
    if (mapped.privateport != wanted || mapped.mappedpublicport != wanted || mapped.lifetime == 0) {
        noteRefusal(interfaceName, QStringLiteral("PortForwardingManager: The NAT-PMP gateway answered public port %1 "
                                                  "for private port %2 (%3 s), not port %4")
                                       .arg(mapped.mappedpublicport)
                                       .arg(mapped.privateport)
                                       .arg(mapped.lifetime)
                                       .arg(port));
        // Peers are told the listen port: a mapping of another public port is no use, so it is given back.
        if (mapped.privateport == wanted && mapped.lifetime != 0 && session.requestUdpMapping(wanted, 0) >= 0) {
            // Takes in the reply to the deletion, a request with lifetime 0. Its result does not
            // matter, as the attempt has failed either way.
            session.readAnswer(NATPMP_RESPTYPE_UDPPORTMAPPING, answer);
        }
        return false;
    }
    recordMapping(interfaceName, {port, MappingKind::NatPmp, localAddress});
    return true;
}

// Does nothing without a recorded mapping, so the worker's final call is harmless after a failed
// run or after removeIfMoved has erased the record. It works on a copy, and the port passed in
// replaces the recorded one.
void PortForwardingManager::removePortForwarding(const std::string& interfaceName, int port) {
    auto mapping = activeMapping(interfaceName);
    if (!mapping) return;
    mapping->port = port;
    // The protocol that made the mapping must also remove it.
    if (mapping->kind == MappingKind::Upnp) {
        removeUpnpMapping(interfaceName, *mapping);
    } else {
        removeNatPmpMapping(interfaceName, *mapping);
    }
}

void PortForwardingManager::removeUpnpMapping(const std::string& interfaceName, const PortMapping& mapping) {
    const UpnpDiscovery gateway(lastGatewayOutcome, kDiscoveryDelayMilliseconds);
    if (!gateway.isValid()) {
        Logger::error(QStringLiteral("Unable to remove UPnP port forwarding. No valid IGD found."), __FILE__, __LINE__);
        // The record stays in place here; removeIfMoved and stopPortForwarding erase it themselves
        // afterwards.
        return;
    }
    const std::string portText = std::to_string(mapping.port);
    // After a move this may be another network's gateway: only an entry for this device's address is ours.
    const UpnpEntry existing = UpnpEntry::read(gateway, portText);
    // An entry that could not be read does not stop the removal: the delete is still tried, and
    // its failure is logged.
    if (existing.exists && existing.internalClient != mapping.internalAddress) {
        Logger::warning(QStringLiteral("PortForwardingManager: UDP port %1 on the gateway now points at %2, not at %3; "
                                       "left in place")
                            .arg(mapping.port)
                            .arg(text(existing.internalClient), text(mapping.internalAddress)),
                        __FILE__, __LINE__);
    } else if (UPNP_DeletePortMapping(gateway.controlUrl(), gateway.serviceType(), portText.c_str(), kProtocol,
                                      nullptr) != UPNPCOMMAND_SUCCESS) {
        Logger::error(QStringLiteral("Failed to remove UPnP port mapping for port %1").arg(mapping.port), __FILE__,
                      __LINE__);
    } else {
        Logger::info(QStringLiteral("UPnP port %1 successfully removed.").arg(mapping.port), __FILE__, __LINE__);
    }
    // Erased whatever the outcome above, so a failed removal is not repeated and the entry ends
    // with its lease.
    eraseMapping(interfaceName);
}

// A failure to start or to send returns with the record kept. Once the request is out the record
// is erased, even if no valid reply comes back.
void PortForwardingManager::removeNatPmpMapping(const std::string& interfaceName, const PortMapping& mapping) {
    NatPmpSession session;
    if (const int code = session.initialise(); code != 0) {
        Logger::error(QStringLiteral("NAT-PMP initialization failed during removal with error: %1").arg(code), __FILE__,
                      __LINE__);
        return;
    }
    // The gateway keys NAT-PMP mappings by the asking address, so this removes only this device's own.
    if (const int sent = session.requestUdpMapping(static_cast<std::uint16_t>(mapping.port), 0); sent < 0) {
        Logger::error(QStringLiteral("NAT-PMP removal request failed with error: %1").arg(sent), __FILE__, __LINE__);
        return;
    }
    natpmpresp_t answer{};
    if (const int read = session.readAnswer(NATPMP_RESPTYPE_UDPPORTMAPPING, answer); read != 0) {
        Logger::error(QStringLiteral("NAT-PMP removal response failed with error: %1").arg(read), __FILE__, __LINE__);
    } else {
        Logger::info(QStringLiteral("NAT-PMP port %1 successfully removed.").arg(mapping.port), __FILE__, __LINE__);
    }
    eraseMapping(interfaceName);
}

}  // namespace WireGuard
