/*
 * Derives tunnel addresses from public keys and keeps the table that maps each tunnel key to its
 * second octet. Server and client addresses both start from the key's last two bytes; the server
 * path also carries its octet across restarts through QSettings, while the client path steps on to
 * a free host when the derived one is taken. One non-recursive mutex guards the octet table, the
 * last IPv6 summary and the NAT result, so a method that already holds it may call
 * octetForKeyLocked but none of the methods that lock. UPnP requests run outside that mutex.
 */
#include "WireGuard/NetworkAddressManager.h"

#include <QSettings>
#include <QString>
#include <sstream>
#include <stdexcept>

#include "Utils/Logger.h"
#include "WireGuard/InterfaceAddressReader.h"
#include "WireGuard/UpnpThreadManager.h"

namespace WireGuard {
namespace {

// hostOfKey reads bytes 30 and 31, so 32 is the shortest length that keeps both reads in bounds.
constexpr std::size_t kMinimumPublicKeyBytes = 32;
constexpr std::size_t kAddressByteIndexHigh = 30;
constexpr std::size_t kAddressByteIndexLow = 31;
constexpr unsigned kMaximumPrefixLength = 32;
constexpr int kHostsPerSubnet = 65536;
// The /16's network and broadcast addresses are never handed out as a replacement.
constexpr int kFirstMovableHost = 1;
// 65534, one below the broadcast host 65535.
constexpr int kLastMovableHost = kHostsPerSubnet - 2;

// Must run before hostOfKey, which indexes the vector without a bounds check.
void requireFullPublicKey(const std::vector<std::uint8_t>& publicKey) {
    if (publicKey.size() < kMinimumPublicKeyBytes) {
        throw std::runtime_error("Invalid public key size for deterministic IP calculation.");
    }
}

// Joins the two bytes into a host number from 0 to 65535: bytes 0x12 and 0x34 give 0x1234, which
// is 4660.
int hostOfKey(const std::vector<std::uint8_t>& publicKey) {
    return (publicKey[kAddressByteIndexHigh] << 8) | publicKey[kAddressByteIndexLow];
}

std::string addressText(int octet, int host) {
    return "100." + std::to_string(octet) + "." + std::to_string(host >> 8) + "." + std::to_string(host & 0xff);
}

void logRegistered(int octet, const std::string& tunnelKey) {
    Logger::info(QStringLiteral("NetworkAddressManager: Registered subnet %1 for interface %2")
                     .arg(octet)
                     .arg(QString::fromStdString(tunnelKey)),
                 __FILE__, __LINE__);
}

}  // namespace

NetworkAddressManager::NetworkAddressManager() = default;

// Defined here because the header only forward-declares UpnpThreadManager, and unique_ptr needs
// the complete type to delete it.
NetworkAddressManager::~NetworkAddressManager() = default;

void NetworkAddressManager::requestUpnpExternalIP() {
    // The signal is connected together with the creation, so repeated requests do not deliver
    // publicIPUpdated twice. The mutex does not cover this pointer, which is why calls must stay
    // on one thread.
    if (!upnp) {
        upnp = std::make_unique<UpnpThreadManager>();
        connect(upnp.get(), &UpnpThreadManager::publicIPUpdated, this, &NetworkAddressManager::publicIPUpdated);
    }
    // miniupnpc finds the interface by itself.
    upnp->requestExternalIP(QString());
}

// The caller must hold the mutex. A known key keeps its octet; a new one gets the lowest octet
// that no other key holds, and the choice is stored at once. With 100 and 102 taken, the next key
// gets 101.
int NetworkAddressManager::octetForKeyLocked(const std::string& tunnelKey) {
    if (const auto found = subnetOctets.find(tunnelKey); found != subnetOctets.end()) return found->second;
    std::unordered_set<int> taken;
    for (const auto& [key, octet] : subnetOctets) taken.insert(octet);
    for (int octet = kFirstTunnelOctet; octet <= kLastTunnelOctet; ++octet) {
        if (!taken.contains(octet)) {
            subnetOctets.emplace(tunnelKey, octet);
            return octet;
        }
    }
    // Reached when all 156 octets from 100 to 255 are held; clearSubnetMapping frees one.
    throw std::runtime_error("No free WireGuard subnet available for interface " + tunnelKey);
}

// Returns 0 for an unknown key, which lies below kFirstTunnelOctet and so cannot be mistaken for
// an assigned octet.
int NetworkAddressManager::storedOctet(const std::string& tunnelKey) {
    const std::lock_guard lock(mutex);
    const auto found = subnetOctets.find(tunnelKey);
    return found == subnetOctets.end() ? 0 : found->second;
}

// Replaces any octet the key had before. Addresses already calculated for the key are not changed.
void NetworkAddressManager::rememberOctet(const std::string& tunnelKey, int octet) {
    const std::lock_guard lock(mutex);
    subnetOctets[tunnelKey] = octet;
    logRegistered(octet, tunnelKey);
}

std::string NetworkAddressManager::calculateDeterministicIP(const std::string& tunnelKey,
                                                            const std::vector<std::uint8_t>& publicKey) {
    // Checked before the octet is looked up, so a short key throws without reserving a subnet.
    requireFullPublicKey(publicKey);
    const std::lock_guard lock(mutex);
    return addressText(octetForKeyLocked(tunnelKey), hostOfKey(publicKey));
}

// Works in three steps: put the stored octet into the table, derive the address from the table,
// then store the octet if it differs from the setting. The mutex is taken anew in each step,
// because the helpers lock it themselves.
std::string NetworkAddressManager::calculateServerIP(const std::string& tunnelKey,
                                                     const std::vector<std::uint8_t>& publicKey) {
    bool isNumber = false;
    int settingOctet = QSettings().value(kServerSubnetSettingsKey).toInt(&isNumber);
    // A missing or non-numeric setting becomes 0, which fails the range test below, so the table
    // picks the octet instead.
    if (!isNumber) settingOctet = 0;
    if (settingOctet >= kFirstTunnelOctet && settingOctet <= kLastTunnelOctet) {
        // Must come before calculateDeterministicIP, which would otherwise assign the lowest free
        // octet to a new key.
        rememberOctet(tunnelKey, settingOctet);
        Logger::info(
            QStringLiteral("NetworkAddressManager: Reusing remembered server subnet 100.%1.x.x").arg(settingOctet),
            __FILE__, __LINE__);
    }
    std::string address = calculateDeterministicIP(tunnelKey, publicKey);
    const int octet = storedOctet(tunnelKey);
    // Writes only when something changed: a setting of 120 is reused and left alone, while a
    // setting of 50 is out of range and gets replaced by the assigned octet. The lower bound also
    // skips the 0 that storedOctet returns if the mapping was cleared in between.
    if (octet >= kFirstTunnelOctet && octet != settingOctet) {
        QSettings settings;
        settings.setValue(kServerSubnetSettingsKey, octet);
        settings.sync();
        Logger::info(
            QStringLiteral("NetworkAddressManager: Remembered server subnet 100.%1.x.x for future rebuilds").arg(octet),
            __FILE__, __LINE__);
    }
    return address;
}

std::string NetworkAddressManager::calculateUniqueClientIP(const std::string& tunnelKey, std::optional<int> serverOctet,
                                                           const std::vector<std::uint8_t>& publicKey,
                                                           const std::unordered_set<std::string>& addressesInUse) {
    requireFullPublicKey(publicKey);
    const int preferredHost = hostOfKey(publicKey);
    int octet = 0;
    // A given server octet is used as it is and is not entered in the table.
    if (serverOctet) {
        octet = *serverOctet;
    } else {
        const std::lock_guard lock(mutex);
        octet = octetForKeyLocked(tunnelKey);
    }
    std::string preferred = addressText(octet, preferredHost);
    if (!addressesInUse.contains(preferred)) return preferred;
    // Walks upward from the preferred host and wraps at 65536, so 65535 steps visit each other
    // host once. From 65534, step 1 gives 65535 and step 2 gives 0, both skipped, and step 3 gives
    // host 1.
    for (int step = 1; step < kHostsPerSubnet; ++step) {
        const int host = (preferredHost + step) % kHostsPerSubnet;
        if (host < kFirstMovableHost || host > kLastMovableHost) continue;
        std::string candidate = addressText(octet, host);
        if (addressesInUse.contains(candidate)) continue;
        Logger::info(QStringLiteral("NetworkAddressManager: Address %1 is already in use, assigned %2 instead")
                         .arg(QString::fromStdString(preferred), QString::fromStdString(candidate)),
                     __FILE__, __LINE__);
        return candidate;
    }
    throw std::runtime_error("No free client address in subnet 100." + std::to_string(octet) + ".0.0/16");
}

std::string NetworkAddressManager::calculateSubnet(const std::string& ipv4Address, unsigned prefixLength) {
    if (prefixLength > kMaximumPrefixLength) throw std::runtime_error("Invalid subnet length for subnet calculation.");
    std::vector<int> parts;
    std::istringstream input(ipv4Address);
    // std::stoi throws its own exception for an empty or non-numeric piece, before the count of
    // four is checked.
    for (std::string piece; std::getline(input, piece, '.');) parts.push_back(std::stoi(piece));
    if (parts.size() != 4) throw std::runtime_error("Invalid IP format for subnet calculation.");
    const std::uint32_t address = (static_cast<std::uint32_t>(parts[0]) << 24) |
                                  (static_cast<std::uint32_t>(parts[1]) << 16) |
                                  (static_cast<std::uint32_t>(parts[2]) << 8) | static_cast<std::uint32_t>(parts[3]);
    const std::uint32_t mask = prefixLength == 0 ? 0 : ~std::uint32_t{0} << (kMaximumPrefixLength - prefixLength);
    const std::uint32_t network = address & mask;
    return std::to_string(network >> 24) + "." + std::to_string((network >> 16) & 0xff) + "." +
           std::to_string((network >> 8) & 0xff) + "." + std::to_string(network & 0xff) + "/" +
           std::to_string(prefixLength);
}

void NetworkAddressManager::registerSubnet(const std::string& tunnelKey, int octet) { rememberOctet(tunnelKey, octet); }

void NetworkAddressManager::clearSubnetMapping(const std::string& tunnelKey) {
    const std::lock_guard lock(mutex);
    if (subnetOctets.erase(tunnelKey) == 0) return;
    Logger::info(QStringLiteral("NetworkAddressManager: Cleared subnet mapping for interface %1")
                     .arg(QString::fromStdString(tunnelKey)),
                 __FILE__, __LINE__);
}

std::vector<std::pair<std::string, std::string>> NetworkAddressManager::getGlobalIPv6Addresses() {
    // The interfaces are read once, before locking, so the summary and the returned list describe
    // the same moment and the kernel query does not hold up other callers.
    const auto interfaces = InterfaceAddressReader::read();
    const std::string summary = PublishedAddresses::describeGlobalIPv6(interfaces);
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The stored summary starts empty, so a first call without global IPv6 addresses logs
        // nothing; "none" appears once addresses that were there have gone.
        changed = summary != lastIpv6Summary;
        if (changed) lastIpv6Summary = summary;
    }
    if (changed) {
        Logger::info(QStringLiteral("NetworkAddressManager: Global IPv6 addresses: %1")
                         .arg(summary.empty() ? QStringLiteral("none") : QString::fromStdString(summary)),
                     __FILE__, __LINE__);
    }
    return PublishedAddresses::select(interfaces);
}

NatTypeResult NetworkAddressManager::getNatTypeInfo() {
    const std::lock_guard lock(mutex);
    return natType;
}

void NetworkAddressManager::setNatTypeInfo(const NatTypeResult& record) {
    const std::lock_guard lock(mutex);
    natType = record;
}

}  // namespace WireGuard
