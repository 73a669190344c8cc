#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "Helper/IPCListener/Win/UserSpaceNat/NatClock.h"

enum class Protocol : std::uint8_t { ICMP = 1, TCP = 6, UDP = 17 };

// A VPN client's side of a mapping: its tunnel address as the header carries it (network byte order), its
// TCP/UDP source port or ICMP echo identifier (host byte order) and the protocol.
struct InternalEndpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::uint8_t protocol = static_cast<std::uint8_t>(Protocol::UDP);

    bool operator==(const InternalEndpoint&) const = default;
};

struct InternalEndpointHash {
    std::size_t operator()(const InternalEndpoint& endpoint) const noexcept {
        const std::uint64_t value =
            ((static_cast<std::uint64_t>(endpoint.address) << 16 ^ endpoint.port) << 8) ^ endpoint.protocol;
        return static_cast<std::size_t>(value);
    }
};

struct NatMapping {
    InternalEndpoint endpoint;
    std::uint16_t natPort = 0;
    std::int64_t lastUsed = 0;
    std::unordered_map<std::uint32_t, std::int64_t> remoteHosts;
    bool udpDnsOnly = true;
    bool tcpEstablished = false;
    bool tcpClosing = false;
};

struct InboundLookup {
    enum Status : std::uint32_t { NoMapping = 0, NotPermitted = 1, Permitted = 2 };
    Status status = NoMapping;
    InternalEndpoint endpoint;
};

// The user-space NAT's translation table: endpoint-independent mappings from a client's endpoint to a NAT
// port on the public address, address-dependent inbound filtering, per-protocol idle timeouts, port
// allocation that avoids the host's own ports, and a garbage-collection thread. One reader/writer lock
// guards every table.
class NATManager {
public:
    struct Settings {
        std::uint16_t portRangeStart = 30000;
        std::uint16_t portRangeEnd = 40000;
        std::int64_t udpIdleTimeoutSec = 120;
        std::int64_t udpDnsIdleTimeoutSec = 20;
        std::int64_t tcpEstablishedTimeoutSec = 7440;
        std::int64_t tcpTransientTimeoutSec = 240;
        std::int64_t icmpIdleTimeoutSec = 60;
        std::int64_t reclaimMinIdleSec = 30;
        std::int64_t dnsReclaimMinIdleSec = 5;
        std::int64_t hostPortHoldSec = 60;
        std::int64_t bindProbeHoldSec = 30;
        std::uint64_t maxRemoteHostsPerMapping = 1024;
        // Across all mappings: without it a few clients could hold a thousand hosts on each of 30000 ports.
        std::uint64_t maxRemoteHosts = 131072;

        bool operator==(const Settings&) const = default;
    };
    using HostPortProbe = std::function<bool(Protocol, unsigned short)>;

    static constexpr std::int64_t kGcIntervalNs = 10'000'000'000;
    static constexpr std::int64_t kDropWarningIntervalNs = 10'000'000'000;
    static constexpr int kStatisticsEveryPasses = 6;

    NATManager();
    explicit NATManager(const Settings& settings, std::shared_ptr<NatClock> clock = nullptr);
    ~NATManager();
    NATManager(const NATManager&) = delete;
    NATManager& operator=(const NATManager&) = delete;

    std::uint16_t getOrCreateMapping(const InternalEndpoint& endpoint, std::uint32_t remoteAddress,
                                     std::uint16_t destinationPort, std::uint8_t tcpFlags);
    InboundLookup refreshInbound(std::uint8_t protocol, std::uint16_t natPort, std::uint32_t remoteAddress,
                                 std::uint8_t tcpFlags);
    InboundLookup lookupInbound(std::uint8_t protocol, std::uint16_t natPort, std::uint32_t remoteAddress) const;
    std::uint16_t lookupNatPort(const InternalEndpoint& endpoint) const;
    void noteHostPortInUse(std::uint16_t port, std::uint8_t protocol);
    // Drops the mappings of the clients whose addresses (network byte order) lie in the subnet.
    void removeMappingsWithin(std::uint32_t subnetBase, std::uint32_t subnetMask);
    void forgetHostPort(std::uint16_t port, std::uint8_t protocol);

    // Installs the bind test; empty means none. Call before the packet threads run.
    void setHostPortProbe(HostPortProbe probe);

    void startGcThread();
    void stopGcThread();
    void collectGarbage();
    void expireHostPorts();
    void dumpEntries() const;
    std::unordered_set<InternalEndpoint, InternalEndpointHash> activeEndpoints() const;
    std::size_t mappingCount() const;
    std::size_t remoteHostCount() const;
    std::size_t hostPortCount(Protocol protocol) const;

    const Settings& settings() const { return settings_; }
    std::int64_t nowNs() const { return clock_->nowNs(); }

private:
    struct Fnv1aHash {
        std::size_t operator()(std::uint32_t key) const noexcept;
    };
    struct PortHash {
        std::size_t operator()(std::uint16_t port) const noexcept;
    };

    bool isIdle(const NatMapping& mapping, std::int64_t now) const;
    std::int64_t idleTimeoutFor(const NatMapping& mapping) const;
    std::int64_t reclaimMinIdleFor(const NatMapping& mapping) const;
    static void updateTcpState(NatMapping& mapping, std::uint8_t tcpFlags, bool outbound);
    bool isHostPortBlocked(std::uint8_t protocol, std::uint16_t port, std::int64_t now);
    InboundLookup lookupInboundLocked(std::uint8_t protocol, std::uint16_t natPort, std::uint32_t remoteAddress,
                                      std::int64_t now) const;
    std::uint16_t allocatePort(std::uint8_t protocol, std::int64_t now);
    void removeMapping(const InternalEndpoint& endpoint);
    void rememberRemoteHost(NatMapping& mapping, std::uint32_t remoteAddress, std::int64_t now);
    void pruneRemoteHosts(NatMapping& mapping, std::int64_t now);
    void pruneAllRemoteHosts(std::int64_t now);
    void removeExpiredRemoteHosts(NatMapping& mapping, std::int64_t now);
    template <typename Predicate>
    void eraseRemoteHostsIf(NatMapping& mapping, Predicate predicate);
    void gcThreadBody(std::shared_ptr<std::atomic<bool>> stop);
    void logStatistics() const;

    Settings settings_;
    std::shared_ptr<NatClock> clock_;
    std::unordered_map<InternalEndpoint, NatMapping, InternalEndpointHash> mappings_;
    std::unordered_map<std::uint32_t, InternalEndpoint, Fnv1aHash> reverseMappings_;
    std::unordered_map<std::uint16_t, std::int64_t, PortHash> tcpHostPorts_;
    std::unordered_map<std::uint16_t, std::int64_t, PortHash> udpHostPorts_;
    HostPortProbe hostPortInUse_;
    std::unordered_map<std::uint32_t, std::int64_t, Fnv1aHash> bindProbeCache_;
    std::size_t remoteHostCount_ = 0;
    std::mt19937 rng_;
    std::int64_t lastDropWarning_ = 0;
    mutable std::shared_mutex mutex_;
    std::thread gcThread_;
    std::shared_ptr<std::atomic<bool>> gcStop_;
    std::condition_variable_any gcWake_;
    int gcPasses_ = 0;
};

// The bind test: true when an IPv4 socket of the protocol cannot be bound to 0.0.0.0:port.
bool isHostPortInUse(Protocol protocol, unsigned short port);
