/*
 * Outbound packets go through getOrCreateMapping, which finds or creates a client's mapping, takes
 * a port from allocatePort and records the remote host contacted. Inbound packets go through
 * refreshInbound, which maps the port back to the client and accepts only hosts recorded that way.
 * mappings_ and reverseMappings_ describe the same set of flows and change together under mutex_,
 * while remoteHostCount_ tracks the total of their remote hosts. Expiry is tested at each lookup,
 * so the GC thread only frees memory and its timing does not affect which packets pass. Public
 * methods take the lock themselves, whereas private helpers such as removeMapping and allocatePort
 * expect the caller to hold it.
 */
#include "Helper/IPCListener/Win/UserSpaceNat/NATManager.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "Helper/IPCListener/Win/UserSpaceNat/Fnv1a.h"
#include "Os/PortBindProbe.h"
#include "Helper/IPCListener/Win/UserSpaceNat/NatLog.h"
#include "Utils/CoreLogger.h"

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::size_t kInitialMappingBuckets = 8;
constexpr std::uint16_t kDnsPort = 53;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpRst = 0x04;
constexpr std::uint8_t kTcpSyn = 0x02;
constexpr std::uint8_t kTcpAck = 0x10;

// Puts the protocol above the 16 port bits, so TCP and UDP can use the same port number without
// colliding: TCP port 30000 gives 6 * 65536 + 30000 = 423216. bindProbeCache_ uses the same key.
std::uint32_t reverseKey(std::uint8_t protocol, std::uint16_t natPort) {
    return static_cast<std::uint32_t>(protocol) << 16 | natPort;
}

std::string protocolName(std::uint8_t protocol) {
    switch (protocol) {
        case static_cast<std::uint8_t>(Protocol::ICMP):
            return "ICMP";
        case static_cast<std::uint8_t>(Protocol::TCP):
            return "TCP";
        case static_cast<std::uint8_t>(Protocol::UDP):
            return "UDP";
        default:
            return "?";
    }
}


template <typename Map>
void prepare(Map& map) {
    map.max_load_factor(1.0f);
    map.rehash(kInitialMappingBuckets);
}

}  // namespace

std::size_t NATManager::Fnv1aHash::operator()(std::uint32_t key) const noexcept {
    return static_cast<std::size_t>(fnv1a(key, 4));
}

std::size_t NATManager::PortHash::operator()(std::uint16_t port) const noexcept {
    return static_cast<std::size_t>(fnv1a(port, 2));
}

NATManager::NATManager() : NATManager(Settings{}) {}

// A null clock falls back to the steady one; passing another lets the caller control every timeout
// here.
NATManager::NATManager(const Settings& settings, std::shared_ptr<NatClock> clock)
    : settings_(settings), clock_(clock ? std::move(clock) : std::make_shared<SteadyNatClock>()) {
    prepare(mappings_);
    prepare(reverseMappings_);
    prepare(tcpHostPorts_);
    prepare(udpHostPorts_);
    prepare(bindProbeCache_);
    // Seeds the generator that picks where allocatePort starts its scan, so runs do not hand out
    // ports in the same order.
    std::random_device device;
    rng_.seed(device());
}

// The GC thread uses this object's members, and destroying a std::thread that is still joinable
// terminates the process, so it has to be joined first.
NATManager::~NATManager() { stopGcThread(); }

void NATManager::setHostPortProbe(HostPortProbe probe) {
    std::unique_lock lock(mutex_);
    hostPortInUse_ = std::move(probe);
}

// Returns seconds. With the default settings an established TCP flow gets 7440, one that is still
// opening or already closing 240, a UDP flow that has only talked to port 53 gets 20 and other UDP
// 120.
std::int64_t NATManager::idleTimeoutFor(const NatMapping& mapping) const {
    switch (static_cast<Protocol>(mapping.endpoint.protocol)) {
        case Protocol::ICMP:
            return settings_.icmpIdleTimeoutSec;
        case Protocol::TCP:
            return mapping.tcpEstablished && !mapping.tcpClosing ? settings_.tcpEstablishedTimeoutSec
                                                                 : settings_.tcpTransientTimeoutSec;
        case Protocol::UDP:
            return mapping.udpDnsOnly ? settings_.udpDnsIdleTimeoutSec : settings_.udpIdleTimeoutSec;
    }
    // Reached when the raw protocol byte matches no enumerator, since the cast above does not
    // check it.
    return settings_.udpIdleTimeoutSec;
}

// The comparison is strict: a mapping with a 20 s timeout is still live at exactly 20 s and idle
// one nanosecond later.
bool NATManager::isIdle(const NatMapping& mapping, std::int64_t now) const {
    return idleTimeoutFor(mapping) * kNsPerSecond < now - mapping.lastUsed;
}

// The shortest idle time after which allocatePort may take a mapping's port when the range is
// exhausted. The minimum ensures that the DNS setting can shorten this time but not lengthen it.
std::int64_t NATManager::reclaimMinIdleFor(const NatMapping& mapping) const {
    if (mapping.endpoint.protocol == static_cast<std::uint8_t>(Protocol::UDP) && mapping.udpDnsOnly) {
        return std::min(settings_.reclaimMinIdleSec, settings_.dnsReclaimMinIdleSec);
    }
    return settings_.reclaimMinIdleSec;
}

// An inbound packet counts as proof that the remote side answered; refreshInbound calls this only
// after the filter has accepted the packet. An outbound SYN without ACK means the client is
// reusing the port for a new connection, so both flags start over.
void NATManager::updateTcpState(NatMapping& mapping, std::uint8_t tcpFlags, bool outbound) {
    if (!outbound) {
        mapping.tcpEstablished = true;
    } else if ((tcpFlags & (kTcpSyn | kTcpAck)) == kTcpSyn) {
        mapping.tcpEstablished = false;
        mapping.tcpClosing = false;
    }
    // Runs after the reset above, so a FIN or RST in the same packet still counts. The flag then
    // stays set until a new outbound SYN, which keeps the flow on the short timeout.
    if (tcpFlags & (kTcpFin | kTcpRst)) mapping.tcpClosing = true;
}

// Needs the exclusive lock; an unknown endpoint is ignored. The reference may point into the
// mapping being removed, as it does when allocatePort passes oldest->endpoint, so the endpoint
// must not be read after the final erase.
void NATManager::removeMapping(const InternalEndpoint& endpoint) {
    const auto found = mappings_.find(endpoint);
    if (found == mappings_.end()) return;
    reverseMappings_.erase(reverseKey(endpoint.protocol, found->second.natPort));
    remoteHostCount_ -= found->second.remoteHosts.size();
    mappings_.erase(found);
}

void NATManager::removeMappingsWithin(std::uint32_t subnetBase, std::uint32_t subnetMask) {
    std::unique_lock lock(mutex_);
    // Keys are collected first because removeMapping erases from the map this loop walks, which
    // would invalidate its iterator.
    std::vector<InternalEndpoint> inside;
    for (const auto& entry : mappings_) {
        // Both sides are masked, so subnetBase may carry host bits; a mask of 0 matches every
        // client.
        if ((entry.first.address & subnetMask) == (subnetBase & subnetMask)) inside.push_back(entry.first);
    }
    for (const auto& endpoint : inside) removeMapping(endpoint);
}

// Returns the NAT port, or 0 when none could be allocated. Lookup, allocation and insertion share
// one exclusive lock, so two threads cannot create separate mappings for the same endpoint.
std::uint16_t NATManager::getOrCreateMapping(const InternalEndpoint& endpoint, std::uint32_t remoteAddress,
                                             std::uint16_t destinationPort, std::uint8_t tcpFlags) {
    std::unique_lock lock(mutex_);
    const std::int64_t now = clock_->nowNs();
    auto found = mappings_.find(endpoint);
    // An expired mapping is replaced rather than revived, so its old remote hosts and TCP or DNS
    // state do not carry over. The new one may get a different port.
    if (found != mappings_.end() && isIdle(found->second, now)) {
        removeMapping(endpoint);
        found = mappings_.end();
    }
    if (found == mappings_.end()) {
        const std::uint16_t natPort = allocatePort(endpoint.protocol, now);
        if (natPort == 0) return 0;
        NatMapping mapping;
        mapping.endpoint = endpoint;
        mapping.natPort = natPort;
        mapping.lastUsed = now;
        prepare(mapping.remoteHosts);
        found = mappings_.emplace(endpoint, std::move(mapping)).first;
        // Must accompany the insertion above: inbound lookups start from this table, and
        // allocatePort treats a port missing here as free.
        reverseMappings_[reverseKey(endpoint.protocol, natPort)] = endpoint;
    }
    NatMapping& mapping = found->second;
    mapping.lastUsed = now;
    rememberRemoteHost(mapping, remoteAddress, now);
    // One packet to a port other than 53 ends the short DNS timeout for the rest of the mapping's
    // life.
    if (destinationPort != kDnsPort) mapping.udpDnsOnly = false;
    if (endpoint.protocol == static_cast<std::uint8_t>(Protocol::TCP)) updateTcpState(mapping, tcpFlags, true);
    return mapping.natPort;
}

// Needs at least the shared lock. A missing or idle mapping gives NoMapping; a live mapping whose
// remote host is unknown or expired gives NotPermitted, with the endpoint still filled in.
InboundLookup NATManager::lookupInboundLocked(std::uint8_t protocol, std::uint16_t natPort, std::uint32_t remoteAddress,
                                              std::int64_t now) const {
    InboundLookup result;
    const auto reverse = reverseMappings_.find(reverseKey(protocol, natPort));
    if (reverse == reverseMappings_.end()) return result;
    const auto found = mappings_.find(reverse->second);
    if (found == mappings_.end() || isIdle(found->second, now)) return result;
    const NatMapping& mapping = found->second;
    result.endpoint = mapping.endpoint;
    const auto host = mapping.remoteHosts.find(remoteAddress);
    // Each host ages separately from the mapping. With a 120 s timeout, a host last seen at second
    // 0 is refused at second 121 even if traffic with another host has kept the mapping alive.
    if (host == mapping.remoteHosts.end() || idleTimeoutFor(mapping) * kNsPerSecond < now - host->second) {
        result.status = InboundLookup::NotPermitted;
    } else {
        result.status = InboundLookup::Permitted;
    }
    return result;
}

// Only reads: neither the mapping's nor the host's timer is renewed, so a shared lock is enough.
InboundLookup NATManager::lookupInbound(std::uint8_t protocol, std::uint16_t natPort,
                                        std::uint32_t remoteAddress) const {
    std::shared_lock lock(mutex_);
    return lookupInboundLocked(protocol, natPort, remoteAddress, clock_->nowNs());
}

// The accepting counterpart of lookupInbound: a permitted packet renews both the mapping and the
// remote host, and a refused one changes nothing.
InboundLookup NATManager::refreshInbound(std::uint8_t protocol, std::uint16_t natPort, std::uint32_t remoteAddress,
                                         std::uint8_t tcpFlags) {
    std::unique_lock lock(mutex_);
    const std::int64_t now = clock_->nowNs();
    const InboundLookup result = lookupInboundLocked(protocol, natPort, remoteAddress, now);
    if (result.status != InboundLookup::Permitted) return result;
    // The find cannot fail, because the lookup succeeded under the same exclusive lock.
    NatMapping& mapping = mappings_.find(result.endpoint)->second;
    mapping.lastUsed = now;
    // Permitted implies that the host is already present, so this overwrites its time without
    // adding an entry and remoteHostCount_ stays correct.
    mapping.remoteHosts[remoteAddress] = now;
    if (protocol == static_cast<std::uint8_t>(Protocol::TCP)) updateTcpState(mapping, tcpFlags, false);
    return result;
}

// Returns 0 when the endpoint has no live mapping; the timers are left as they are.
std::uint16_t NATManager::lookupNatPort(const InternalEndpoint& endpoint) const {
    std::shared_lock lock(mutex_);
    const auto found = mappings_.find(endpoint);
    if (found == mappings_.end() || isIdle(found->second, clock_->nowNs())) return 0;
    return found->second.natPort;
}

// Keeps allocatePort's scan away from the port until forgetHostPort is called or the hold time
// runs out in expireHostPorts. Repeated calls restart the hold, and protocols other than TCP and
// UDP are ignored.
void NATManager::noteHostPortInUse(std::uint16_t port, std::uint8_t protocol) {
    std::unique_lock lock(mutex_);
    if (protocol == static_cast<std::uint8_t>(Protocol::TCP)) {
        tcpHostPorts_[port] = clock_->nowNs();
    } else if (protocol == static_cast<std::uint8_t>(Protocol::UDP)) {
        udpHostPorts_[port] = clock_->nowNs();
    }
}

void NATManager::forgetHostPort(std::uint16_t port, std::uint8_t protocol) {
    std::unique_lock lock(mutex_);
    if (protocol == static_cast<std::uint8_t>(Protocol::TCP)) tcpHostPorts_.erase(port);
    if (protocol == static_cast<std::uint8_t>(Protocol::UDP)) udpHostPorts_.erase(port);
}

// Only a positive answer is cached, for bindProbeHoldSec; a free port is probed again at its next
// use as a candidate. The probe runs while the exclusive lock is held, so it must not call back
// into this object's locking methods.
bool NATManager::isHostPortBlocked(std::uint8_t protocol, std::uint16_t port, std::int64_t now) {
    if (!hostPortInUse_) return false;
    const std::uint32_t key = reverseKey(protocol, port);
    const auto cached = bindProbeCache_.find(key);
    if (cached != bindProbeCache_.end()) {
        if (now < cached->second) return true;
        bindProbeCache_.erase(cached);
    }
    if (hostPortInUse_(static_cast<Protocol>(protocol), port)) {
        bindProbeCache_[key] = now + settings_.bindProbeHoldSec * kNsPerSecond;
        return true;
    }
    return false;
}

// Returns 0 on failure, which is why a range starting at 0 is rejected. Needs the exclusive lock,
// as it may remove another client's mapping to free its port.
std::uint16_t NATManager::allocatePort(std::uint8_t protocol, std::int64_t now) {
    if (settings_.portRangeStart == 0 || settings_.portRangeEnd < settings_.portRangeStart) return 0;
    const std::uint32_t count = static_cast<std::uint32_t>(settings_.portRangeEnd) - settings_.portRangeStart + 1;
    const std::uint32_t offset = std::uniform_int_distribution<std::uint32_t>(0, count - 1)(rng_);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Walks the whole range once from a random start and wraps around. For 30000 to 40000,
        // count is 10001; with offset 10000 the first candidate is 40000 and the next is 30000.
        const auto candidate = static_cast<std::uint16_t>(settings_.portRangeStart + (offset + i) % count);
        std::optional<InternalEndpoint> formerOwner;
        if (const auto reverse = reverseMappings_.find(reverseKey(protocol, candidate));
            reverse != reverseMappings_.end()) {
            // at() throws if the reverse entry has no mapping, so this relies on both tables being
            // kept in step.
            if (!isIdle(mappings_.at(reverse->second), now)) continue;
            formerOwner = reverse->second;
        }
        if (protocol == static_cast<std::uint8_t>(Protocol::TCP) && tcpHostPorts_.count(candidate)) continue;
        if (protocol == static_cast<std::uint8_t>(Protocol::UDP) && udpHostPorts_.count(candidate)) continue;
        // ICMP identifiers are not host ports, so they skip the bind test. It comes last because
        // the checks above are plain table lookups.
        if (protocol != static_cast<std::uint8_t>(Protocol::ICMP) && isHostPortBlocked(protocol, candidate, now)) {
            continue;
        }
        // The idle owner is removed only once its port has passed every check, so a rejected
        // candidate leaves the tables untouched.
        if (formerOwner) removeMapping(*formerOwner);
        return candidate;
    }

    // The scan found nothing, so the least recently used mapping of this protocol is sacrificed if
    // it has been quiet long enough. By default that is 5 s for DNS-only UDP and 30 s otherwise,
    // even for an established TCP flow with a much longer timeout.
    const NatMapping* oldest = nullptr;
    for (const auto& [endpoint, mapping] : mappings_) {
        if (endpoint.protocol != protocol) continue;
        if (now - mapping.lastUsed < reclaimMinIdleFor(mapping) * kNsPerSecond) continue;
        if (!oldest || mapping.lastUsed < oldest->lastUsed) oldest = &mapping;
    }
    if (oldest) {
        // Copied first, because removeMapping destroys the object oldest points to.
        const std::uint16_t natPort = oldest->natPort;
        removeMapping(oldest->endpoint);
        return natPort;
    }
    // Limits the message to one per interval, since under exhaustion each new flow would otherwise
    // log it.
    if (now - lastDropWarning_ > kDropWarningIntervalNs) {
        lastDropWarning_ = now;
        natLog(CoreLogger::kWarning,
            "[NATManager] All " + std::to_string(count) + " " + protocolName(protocol) +
                " ports are in use and none idle for " + std::to_string(settings_.reclaimMinIdleSec) + "s (" +
                std::to_string(settings_.dnsReclaimMinIdleSec) + "s for DNS); dropping new flows.");
    }
    return 0;
}

template <typename Predicate>
void NATManager::eraseRemoteHostsIf(NatMapping& mapping, Predicate predicate) {
    // std::erase_if returns how many entries it removed, which keeps the global count exact.
    // Removing hosts from a live mapping any other way would make it drift.
    remoteHostCount_ -= std::erase_if(mapping.remoteHosts, predicate);
}

// A limit of 0 means no limit. Pruning happens only for a new host and before it is inserted, so
// the newcomer cannot be evicted by its own arrival.
void NATManager::rememberRemoteHost(NatMapping& mapping, std::uint32_t remoteAddress, std::int64_t now) {
    const auto known = mapping.remoteHosts.find(remoteAddress);
    if (known != mapping.remoteHosts.end()) {
        known->second = now;
        return;
    }
    if (settings_.maxRemoteHostsPerMapping != 0 && mapping.remoteHosts.size() >= settings_.maxRemoteHostsPerMapping) {
        pruneRemoteHosts(mapping, now);
    }
    if (settings_.maxRemoteHosts != 0 && remoteHostCount_ >= settings_.maxRemoteHosts) pruneAllRemoteHosts(now);
    mapping.remoteHosts.emplace(remoteAddress, now);
    ++remoteHostCount_;
}

void NATManager::removeExpiredRemoteHosts(NatMapping& mapping, std::int64_t now) {
    const std::int64_t timeout = idleTimeoutFor(mapping) * kNsPerSecond;
    eraseRemoteHostsIf(mapping, [&](const auto& host) { return timeout < now - host.second; });
}

namespace {

// The time at or below which the oldest eighth lies, ties included; a partial selection, not a sort.
std::int64_t oldestEighthCutoff(std::vector<std::int64_t>& times) {
    // Needs a non-empty vector, which the callers guarantee by pruning only at a nonzero limit.
    // For 1024 distinct times the index is 128, so the cutoff is the 129th oldest; below 8 entries
    // it is the oldest one. The vector is left reordered.
    const auto nth = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 8);
    std::nth_element(times.begin(), nth, times.end());
    return *nth;
}

}  // namespace

void NATManager::pruneRemoteHosts(NatMapping& mapping, std::int64_t now) {
    removeExpiredRemoteHosts(mapping, now);
    // Dropping expired hosts may already have made room, in which case no live host is evicted.
    if (mapping.remoteHosts.size() < settings_.maxRemoteHostsPerMapping) return;
    std::vector<std::int64_t> times;
    times.reserve(mapping.remoteHosts.size());
    for (const auto& host : mapping.remoteHosts) times.push_back(host.second);
    const std::int64_t cutoff = oldestEighthCutoff(times);
    // Evicting a batch spreads the cost: from 1024 hosts with distinct times 129 go, so the next
    // prune comes only after 129 more have been added. Hosts sharing the cutoff time go together.
    eraseRemoteHostsIf(mapping, [cutoff](const auto& host) { return host.second <= cutoff; });
}

// Applies one cutoff across all mappings, so the quietest ones lose the most hosts. A mapping may
// end up with none; it keeps its port, but inbound packets are refused until the client sends
// again.
void NATManager::pruneAllRemoteHosts(std::int64_t now) {
    for (auto& entry : mappings_) removeExpiredRemoteHosts(entry.second, now);
    if (remoteHostCount_ < settings_.maxRemoteHosts) return;
    std::vector<std::int64_t> times;
    times.reserve(remoteHostCount_);
    for (const auto& entry : mappings_) {
        for (const auto& host : entry.second.remoteHosts) times.push_back(host.second);
    }
    const std::int64_t cutoff = oldestEighthCutoff(times);
    for (auto& entry : mappings_) {
        eraseRemoteHostsIf(entry.second, [cutoff](const auto& host) { return host.second <= cutoff; });
    }
}

void NATManager::collectGarbage() {
    std::unique_lock lock(mutex_);
    const std::int64_t now = clock_->nowNs();
    for (auto it = mappings_.begin(); it != mappings_.end();) {
        if (isIdle(it->second, now)) {
            // Repeats the steps of removeMapping inline because the loop needs the iterator that
            // erase returns. The port and host count must be read before that erase.
            reverseMappings_.erase(reverseKey(it->first.protocol, it->second.natPort));
            remoteHostCount_ -= it->second.remoteHosts.size();
            it = mappings_.erase(it);
        } else {
            removeExpiredRemoteHosts(it->second, now);
            ++it;
        }
    }
    // Matches isHostPortBlocked, which honours an entry only while now is before its expiry.
    std::erase_if(bindProbeCache_, [now](const auto& entry) { return entry.second <= now; });
}

void NATManager::expireHostPorts() {
    std::unique_lock lock(mutex_);
    const std::int64_t now = clock_->nowNs();
    const std::int64_t hold = settings_.hostPortHoldSec * kNsPerSecond;
    const auto expired = [&](const auto& entry) { return hold < now - entry.second; };
    std::erase_if(tcpHostPorts_, expired);
    std::erase_if(udpHostPorts_, expired);
}

void NATManager::dumpEntries() const {
    std::shared_lock lock(mutex_);
    std::string text = "\n[NATManager] Active NAT entries:\n";
    for (const auto& [endpoint, mapping] : mappings_) {
        // The address is in network byte order, so reading its bytes in memory order gives the
        // dotted form on any host.
        const auto* octets = reinterpret_cast<const std::uint8_t*>(&endpoint.address);
        text += " - " + protocolName(endpoint.protocol) + " " + std::to_string(octets[0]) + "." +
                std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." + std::to_string(octets[3]) + ":" +
                std::to_string(endpoint.port) + " -> NAT port " + std::to_string(mapping.natPort) + ", " +
                std::to_string(mapping.remoteHosts.size()) + " remote host(s)\n";
    }
    natLog(CoreLogger::kInfo, text);
}

// Returns a copy that stays valid after the lock is released. It can include idle mappings that
// have not been collected yet.
std::unordered_set<InternalEndpoint, InternalEndpointHash> NATManager::activeEndpoints() const {
    std::shared_lock lock(mutex_);
    std::unordered_set<InternalEndpoint, InternalEndpointHash> endpoints;
    for (const auto& entry : mappings_) endpoints.insert(entry.first);
    return endpoints;
}

std::size_t NATManager::mappingCount() const {
    std::shared_lock lock(mutex_);
    return mappings_.size();
}

std::size_t NATManager::remoteHostCount() const {
    std::shared_lock lock(mutex_);
    return remoteHostCount_;
}

std::size_t NATManager::hostPortCount(Protocol protocol) const {
    std::shared_lock lock(mutex_);
    return protocol == Protocol::TCP ? tcpHostPorts_.size() : udpHostPorts_.size();
}

void NATManager::logStatistics() const {
    std::shared_lock lock(mutex_);
    natLog(CoreLogger::kInfo, "[NATManager] NAT Table Size: " + std::to_string(mappings_.size()) +
                                  "\n[NATManager] System TCP Ports in Use: " + std::to_string(tcpHostPorts_.size()) +
                                  "\n[NATManager] System UDP Ports in Use: " + std::to_string(udpHostPorts_.size()) +
                                  "\n");
}

// Holds its own reference to the stop flag, so it does not depend on gcStop_. Exceptions are
// caught at each step because one leaving the thread function would terminate the process.
void NATManager::gcThreadBody(std::shared_ptr<std::atomic<bool>> stop) {
    natLog(CoreLogger::kDebug, "[NATManager::GCThread] Thread started. Interval: 10s");
    while (!stop->load()) {
        try {
            // The lock is confined to this block: collectGarbage, expireHostPorts and
            // logStatistics each take mutex_ themselves and would deadlock if it were still held.
            std::unique_lock lock(mutex_);
            clock_->waitUntil(gcWake_, lock, clock_->nowNs() + kGcIntervalNs, [&stop] { return stop->load(); });
        } catch (const std::exception& exception) {
            natLog(CoreLogger::kError,
                std::string("[NATManager::GCThread] Exception during wait_for: ") + exception.what());
        }
        // A stop request skips the final pass, so shutdown does not wait for a collection.
        if (stop->load()) break;
        try {
            collectGarbage();
            expireHostPorts();
        } catch (const std::exception& exception) {
            natLog(CoreLogger::kError, std::string("[NATManager::GCThread] Exception during GC: ") + exception.what());
        }
        // Six passes at 10 s each give roughly one statistics line a minute.
        if (++gcPasses_ >= kStatisticsEveryPasses) {
            gcPasses_ = 0;
            try {
                logStatistics();
            } catch (const std::exception& exception) {
                natLog(CoreLogger::kError,
                    std::string("[NATManager::GCThread] Exception during stats logging: ") + exception.what());
            }
        }
    }
    natLog(CoreLogger::kInfo, "[NATManager] GC thread exiting cleanly.");
}

// Call only while no GC thread is running, because assigning to a joinable std::thread terminates
// the process. Each start makes a fresh flag, so the thread can be started again after a stop.
void NATManager::startGcThread() {
    natLog(CoreLogger::kDebug, "[NATManager::startGcThread] Called.");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        gcThread_ = std::thread([this, stop] { gcThreadBody(stop); });
    } catch (const std::exception& exception) {
        natLog(CoreLogger::kCritical,
            std::string("[NATManager::startGcThread] Failed to launch GC thread: ") + exception.what());
        throw;
    }
    natLog(CoreLogger::kDebug, "[NATManager::startGcThread] GC thread launched successfully.");
    // Set only after a successful launch; the thread already has its own copy, so it does not
    // matter that it may be running by now.
    gcStop_ = std::move(stop);
}

// Harmless if the thread was never started or has already been joined. The caller must not hold
// mutex_, and the GC thread cannot call this, as it would be joining itself.
void NATManager::stopGcThread() {
    if (gcStop_) gcStop_->store(true);
    {
        // Taking the table's lock orders the flag before the GC thread's next wait, so the notification
        // cannot fall between its check and its sleep.
        std::unique_lock lock(mutex_);
    }
    gcWake_.notify_all();
    if (gcThread_.joinable()) {
        natLog(CoreLogger::kInfo, "[NATManager] Waiting for GC thread to join...");
        gcThread_.join();
        natLog(CoreLogger::kInfo, "[NATManager] GC thread joined.");
    }
}

// Has the signature of HostPortProbe, so it can be passed to setHostPortProbe directly.
bool isHostPortInUse(Protocol protocol, unsigned short port) {
    return Os::PortBindProbe::isInUse(protocol == Protocol::TCP, port);
}
