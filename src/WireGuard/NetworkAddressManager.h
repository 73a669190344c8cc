#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "WireGuard/IWireGuardWrapper.h"

namespace WireGuard {

class UpnpThreadManager;

// Tunnel addresses in 100.0.0.0/8: each server tunnel owns 100.N.0.0/16 (N from 100 to 255, remembered per
// tunnel key) and every address inside it is derived from a public key's last two bytes.
// It also asks the gateway for its external address on a UPnP thread of its own.
// Every operation may be called from any thread, except requestUpnpExternalIP (the owner's thread).
class NetworkAddressManager : public QObject {
    Q_OBJECT
public:
    static constexpr int kFirstTunnelOctet = 100;
    static constexpr int kLastTunnelOctet = 255;
    static constexpr const char* kServerSubnetSettingsKey = "WireGuard/ServerSubnet";

    NetworkAddressManager();
    // Waits for a gateway discovery under way.
    ~NetworkAddressManager() override;

    // "100.N.B30.B31" without prefix length; the key needs at least 32 bytes.
    std::string calculateDeterministicIP(const std::string& tunnelKey, const std::vector<std::uint8_t>& publicKey);
    // As calculateDeterministicIP, but N prefers the stored "WireGuard/ServerSubnet" and is stored back.
    std::string calculateServerIP(const std::string& tunnelKey, const std::vector<std::uint8_t>& publicKey);
    // A client's address in the server tunnel's /16, 100.serverOctet.0.0/16 (the octet kept for tunnelKey when
    // the server has no address yet): the deterministic one when no one in addressesInUse (bare dotted addresses)
    // holds it, otherwise the next free one, so that two clients of one server never share an address.
    std::string calculateUniqueClientIP(const std::string& tunnelKey, std::optional<int> serverOctet,
                                        const std::vector<std::uint8_t>& publicKey,
                                        const std::unordered_set<std::string>& addressesInUse);
    // "a.b.c.d/p" network of the address under the prefix.
    static std::string calculateSubnet(const std::string& ipv4Address, unsigned prefixLength);
    void registerSubnet(const std::string& tunnelKey, int octet);
    void clearSubnetMapping(const std::string& tunnelKey);
    // The addresses a server announces, as (interface name, address text): every IPv4 address of each
    // interface that is up, and its stable global IPv6 addresses (a temporary one only where there is no
    // stable one). Logs the global IPv6 summary whenever it changed. Asks the kernel on every call.
    std::vector<std::pair<std::string, std::string>> getGlobalIPv6Addresses();
    // The helper's last NAT-type result, "unknown" three times until one arrives; a device mode announcement
    // publishes it.
    NatTypeResult getNatTypeInfo();
    void setNatTypeInfo(const NatTypeResult& record);
    // Asks the gateway for its external address; returns at once. The UPnP thread is made at the first call, in
    // the calling thread's network namespace. A new address arrives as publicIPUpdated.
    void requestUpnpExternalIP();

signals:
    // A new external address of the gateway (a unicast IPv4 address).
    void publicIPUpdated(const QString& ip);

private:
    int octetForKeyLocked(const std::string& tunnelKey);
    int storedOctet(const std::string& tunnelKey);
    void rememberOctet(const std::string& tunnelKey, int octet);

    std::mutex mutex;
    std::unordered_map<std::string, int> subnetOctets;
    std::string lastIpv6Summary;
    NatTypeResult natType{"unknown", "unknown", "unknown"};
    std::unique_ptr<UpnpThreadManager> upnp;
};

}  // namespace WireGuard
