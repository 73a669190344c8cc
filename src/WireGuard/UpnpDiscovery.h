#pragma once

#include <miniupnpc/miniupnpc.h>

#include <atomic>
#include <string>

namespace WireGuard {

// What every gateway discovery passes to miniupnpc: the multicast TTL, and UPNP_GetValidIGD's answer for
// a gateway that is an IGD and connected.
inline constexpr unsigned char kUpnpDiscoveryTtl = 2;
inline constexpr int kUpnpValidConnectedGateway = 1;

// One gateway discovery for a port-mapping attempt or removal: the device list, the gateway's URLs and IGD
// data, and this machine's LAN address as seen on the way to the gateway. Released on destruction.
class UpnpDiscovery {
public:
    enum Outcome { kNoneYet = 0, kValidGateway = 1, kFailed = 2 };

    // Blocks for about delayMilliseconds. lastOutcome only decides which lines are logged; it is shared by
    // every discovery of one port-forwarding manager.
    UpnpDiscovery(std::atomic<int>& lastOutcome, int delayMilliseconds);
    ~UpnpDiscovery();
    UpnpDiscovery(const UpnpDiscovery&) = delete;
    UpnpDiscovery& operator=(const UpnpDiscovery&) = delete;

    // A valid, connected Internet gateway with a routable external address answered.
    bool isValid() const { return valid; }
    // The local address miniupnpc reached the gateway from (outside input: checked by the caller).
    std::string lanAddress() const;
    const char* controlUrl() const { return urls.controlURL; }
    const char* serviceType() const { return data.first.servicetype; }

private:
    static constexpr int kLanAddressBytes = 64;

    UPNPDev* devices = nullptr;
    UPNPUrls urls{};
    IGDdatas data{};
    char lanAddressBuffer[kLanAddressBytes] = {};
    bool valid = false;
};

}  // namespace WireGuard
