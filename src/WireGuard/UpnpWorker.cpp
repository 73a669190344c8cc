/*
 * Performs one blocking gateway query per call: discover devices, pick a connected gateway, ask it
 * for its external address, and check the answer. Each step runs only if the one before it
 * succeeded, and every exit emits upnpDiscoveryCompleted last. The outcome remembered between
 * calls decides what is logged and announced.
 */
#include "WireGuard/UpnpWorker.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include "Utils/Logger.h"
#include "WireGuard/GatewayAnswer.h"
#include "WireGuard/UpnpDiscovery.h"

namespace WireGuard {
namespace {

constexpr int kLanAddressBytes = 64;
// miniupnpc writes at most 16 bytes of the answer's address.
constexpr int kExternalAddressBytes = 16;

}  // namespace

void UpnpWorker::logFailureOnce(int level, const QString& message) {
    // Only the outcome is compared, not the message, so a different failure within the same run of
    // failures is not logged either.
    if (lastUpnpOutcome == kFailed) return;
    lastUpnpOutcome = kFailed;
    Logger::write(level, message, __FILE__, __LINE__);
}

void UpnpWorker::checkUpnpExternalIP(const QString& /*interfaceIp*/) {
    int discoveryError = 0;
    UPNPDev* devices = upnpDiscover(kDiscoveryDelayMilliseconds, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0,
                                    kUpnpDiscoveryTtl, &discoveryError);
    if (devices == nullptr) {
        logFailureOnce(Logger::Error,
                       QStringLiteral("[UpnpWorker] UPnP discovery failed with error: %1").arg(discoveryError));
        emit upnpDiscoveryCompleted();
        return;
    }
    // Zeroed so that FreeUPNPUrls() finds null pointers when the gateway lookup filled in nothing.
    UPNPUrls urls{};
    IGDdatas data{};
    char lanAddress[kLanAddressBytes] = {};
    const int answer = UPNP_GetValidIGD(devices, &urls, &data, lanAddress, kLanAddressBytes);
    freeUPNPDevlist(devices);
    if (answer != kUpnpValidConnectedGateway) {
        logFailureOnce(Logger::Warning, QStringLiteral("[UpnpWorker] No valid IGD found"));
        FreeUPNPUrls(&urls);
        emit upnpDiscoveryCompleted();
        return;
    }
    // The extra byte stays zero, so the text is terminated even if all 16 bytes are written.
    char externalAddress[kExternalAddressBytes + 1] = {};
    const int code = UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, externalAddress);
    FreeUPNPUrls(&urls);
    if (code != UPNPCOMMAND_SUCCESS) {
        logFailureOnce(Logger::Error,
                       QStringLiteral("[UpnpWorker] Failed to get external IP via UPnP. Error code: %1").arg(code));
        emit upnpDiscoveryCompleted();
        return;
    }
    const std::string address = GatewayAnswer::printable(externalAddress, kExternalAddressBytes);
    if (!GatewayAnswer::isUnicastIPv4(address)) {
        logFailureOnce(Logger::Error,
                       QStringLiteral("[UpnpWorker] The gateway's external address \"%1\" is not a unicast "
                                      "IPv4 address")
                           .arg(QString::fromStdString(address)));
        emit upnpDiscoveryCompleted();
        return;
    }
    const QString ip = QString::fromStdString(address);
    // The same address counts as new again after a failure: found, failed, found announces it
    // twice, while found, found announces it once.
    const bool isNew = lastUpnpOutcome != kFound || ip != lastUpnpExternalIp;
    if (isNew) {
        Logger::info(QStringLiteral("[UpnpWorker] UPnP external IP found: %1").arg(ip), __FILE__, __LINE__);
        lastUpnpExternalIp = ip;
        lastUpnpOutcome = kFound;
        emit upnpExternalIPFound(ip);
    }
    emit upnpDiscoveryCompleted();
}

}  // namespace WireGuard
