/*
 * Searches the local network for a UPnP gateway through miniupnpc, all within the constructor, and
 * keeps the results until the destructor frees them. An object whose search failed still exists,
 * so isValid() has to be asked before its URLs and LAN address are used. The outcome shared
 * between searches keeps repeated attempts from logging the same result again.
 */
#include "WireGuard/UpnpDiscovery.h"

#include <QString>

#include "Utils/Logger.h"
#include "WireGuard/GatewayAnswer.h"

namespace WireGuard {
namespace {

QString discoveryErrorText(int code) {
    if (code == UPNPDISCOVER_MEMORY_ERROR) return QStringLiteral("Memory allocation error during UPnP discovery.");
    if (code == UPNPDISCOVER_SOCKET_ERROR) {
        return QStringLiteral("Socket error during UPnP discovery. Check network configuration.");
    }
    return QStringLiteral("Unknown error during UPnP discovery.");
}

}  // namespace

UpnpDiscovery::UpnpDiscovery(std::atomic<int>& lastOutcome, int delayMilliseconds) {
    int discoveryError = 0;
    devices =
        upnpDiscover(delayMilliseconds, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, kUpnpDiscoveryTtl, &discoveryError);
    if (devices == nullptr) {
        // exchange() stores the new outcome and returns the previous one in a single step, so only
        // a change is logged: failed, failed, valid, failed writes lines for the first, third and
        // fourth search.
        if (lastOutcome.exchange(kFailed) == kFailed) return;
        Logger::error(QStringLiteral("UPnP discovery failed with error: %1").arg(discoveryError), __FILE__, __LINE__);
        Logger::error(discoveryErrorText(discoveryError), __FILE__, __LINE__);
        return;
    }
    const int answer = UPNP_GetValidIGD(devices, &urls, &data, lanAddressBuffer, kLanAddressBytes);
    // Other answers, including those for a gateway that was found but isn't connected, leave valid
    // false and count as failures.
    if (answer == kUpnpValidConnectedGateway) {
        valid = true;
        if (lastOutcome.exchange(kValidGateway) != kValidGateway) {
            Logger::info(QStringLiteral("UPnP discovery succeeded. Valid IGD found."), __FILE__, __LINE__);
            Logger::info(QStringLiteral("LAN address: %1").arg(QString::fromStdString(lanAddress())), __FILE__,
                         __LINE__);
        }
        return;
    }
    if (lastOutcome.exchange(kFailed) != kFailed) {
        Logger::error(QStringLiteral("No valid and connected IGD found. %1").arg(answer), __FILE__, __LINE__);
    }
}

UpnpDiscovery::~UpnpDiscovery() {
    // The URLs are filled for every non-zero answer and empty otherwise; freeing empty ones is harmless.
    FreeUPNPUrls(&urls);
    // The device list belongs to this object and is freed here whether or not a valid gateway was
    // found.
    if (devices != nullptr) freeUPNPDevlist(devices);
}

std::string UpnpDiscovery::lanAddress() const { return GatewayAnswer::printable(lanAddressBuffer, kLanAddressBytes); }

}  // namespace WireGuard
