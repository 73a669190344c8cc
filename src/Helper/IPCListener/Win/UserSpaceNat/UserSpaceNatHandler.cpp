/*
 * Runs the NAT's life cycle and carries packets between two kernel queues and the translator.
 * start opens the queues, puts the diversion rules in place, and then launches one reading thread
 * per queue and the socket monitor; stop takes this apart in an order that keeps whatever a thread
 * still uses alive until it has been joined. Each packet goes from its queue's callback to the
 * translator, whose result becomes the verdict and a counter. Subnets and own tunnels are kept in
 * lists, so that a restart can set up their rules again.
 */
#include "Helper/IPCListener/Win/UserSpaceNat/UserSpaceNatHandler.h"

#include <arpa/inet.h>

#include <algorithm>
#include <exception>
#include <random>
#include <stdexcept>

#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Helper/IPCListener/Win/UserSpaceNat/NatLog.h"
#include "Helper/IPCListener/Win/UserSpaceNat/WinDivertErrors.h"
#include "Utils/CoreLogger.h"

namespace {

// The largest total length an IPv4 header can state, so the translator gets a packet's payload
// along with its headers.
constexpr std::uint32_t kCopyWholePacket = 65535;

// inet_ntop reads network byte order, hence the conversion: 0x0A080001 becomes 10.8.0.1.
std::string dotted(std::uint32_t hostOrderAddress) {
    in_addr address{htonl(hostOrderAddress)};
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address, text, sizeof(text))) return "<invalid IP>";
    return text;
}

struct ParsedSubnet {
    std::uint32_t base = 0;  // host byte order, the address as written
    std::uint32_t mask = 0;
};

// Throws std::invalid_argument or std::out_of_range for a text that is not a.b.c.d/n.
ParsedSubnet parseSubnet(const std::u16string& subnet) {
    const auto slash = subnet.find(u'/');
    if (subnet.empty() || slash == std::u16string::npos) {
        throw std::invalid_argument("Invalid VPN subnet format: " + toUtf8(subnet));
    }
    const int prefix = std::stoi(toUtf8(subnet.substr(slash + 1)));
    ParsedSubnet parsed;
    in_addr base{};
    if (inet_pton(AF_INET, toUtf8(subnet.substr(0, slash)).c_str(), &base) == 1) parsed.base = ntohl(base.s_addr);
    // A /24 shifts by 8 and gives 0xFFFFFF00. The ends are handled apart because a /0 would shift
    // a 32-bit value by 32, which C++ leaves undefined.
    parsed.mask = prefix <= 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - prefix);
    return parsed;
}

// Keeps the low 16 bits, the width of the IP identification field; the constructor calls it twice,
// so each direction's counter gets its own start.
std::uint16_t randomIdentification() {
    std::random_device device;
    return static_cast<std::uint16_t>(device());
}

NatDiversion::Subnet subnetRange(const ParsedSubnet& parsed) {
    return {dotted(parsed.base), dotted(parsed.base | ~parsed.mask)};
}

// The subnet's range and the forward filter that takes its packets to the NAT, as numbers and as addresses.
void logSubnetRange(const std::string& prefix, const std::u16string& subnet) {
    const ParsedSubnet parsed = parseSubnet(subnet);
    const std::uint32_t last = parsed.base | ~parsed.mask;
    const NatDiversion::Subnet range = subnetRange(parsed);
    natLog(CoreLogger::kDebug,
           prefix + "VPN subnet base: " + std::to_string(parsed.base) + ", mask: " + std::to_string(parsed.mask));
    natLog(CoreLogger::kDebug,
           prefix + "VPN subnet start: " + std::to_string(parsed.base) + ", end: " + std::to_string(last));
    natLog(CoreLogger::kDebug, prefix + "VPN subnet start IP: " + range.first + ", end IP: " + range.last);
    natLog(CoreLogger::kDebug, prefix + "WinDivert forward filter: (ip.SrcAddr >= " + range.first +
                                   " and ip.SrcAddr <= " + range.last + " and (ip.DstAddr < " + range.first +
                                   " or ip.DstAddr > " + range.last + "))");
}

}  // namespace

// The public address may carry a prefix length, which is cut off at the slash; without a slash,
// find returns npos and substr keeps the whole text. The member order matters too: diversion and
// reservation take a reference to the runner that commands owns, so commands has to be declared
// before them.
UserSpaceNatHandler::UserSpaceNatHandler(const Config& config, std::unique_ptr<Os::ICommandRunner> runner,
                                         Os::StateFile networkState, std::shared_ptr<NatClock> clock)
    : vpnSubnet(config.vpnSubnet),
      publicIp(config.publicIp.substr(0, config.publicIp.find(u'/'))),
      portRangeStart(config.natConfig.portRangeStart),
      portRangeEnd(config.natConfig.portRangeEnd),
      subnets{config.vpnSubnet},
      commands(std::move(runner)),
      diversion(*commands),
      reservation(*commands, std::move(networkState)),
      natManager(config.natConfig, std::move(clock)) {
    // Called only for its exceptions: a malformed subnet fails the construction instead of a later
    // start.
    parseSubnet(vpnSubnet);
    in_addr address{};
    // An address that does not parse leaves the translator null, which start checks and refuses.
    // s_addr is already in the network byte order that the translator expects.
    if (inet_pton(AF_INET, toUtf8(publicIp).c_str(), &address) == 1) {
        translator = std::make_unique<NatPacketTranslator>(natManager, address.s_addr, randomIdentification(),
                                                           randomIdentification());
    }
    natManager.setHostPortProbe(&isHostPortInUse);
}

UserSpaceNatHandler::~UserSpaceNatHandler() {
    // Joins the packet threads and the monitor's thread first, since they use the translator and
    // the NAT table.
    stop();
    monitor.reset();
    translator.reset();
}

// Taken from the NAT table's clock, so a clock passed to the constructor also governs the
// statistics interval.
std::int64_t UserSpaceNatHandler::nowSeconds() const { return natManager.nowNs() / 1'000'000'000; }

void UserSpaceNatHandler::openQueue(Os::PacketQueue& queue, std::uint16_t number, Direction direction,
                                    const char* layerName, const Os::PacketQueue::Options& options) {
    int error = 0;
    const bool opened = queue.open(
        number, kCopyWholePacket,
        [this, direction](std::uint8_t* packet, std::size_t length) {
            return direction == Direction::Forward ? forwardPacket(packet, length) : inboundPacket(packet, length);
        },
        error, options);
    if (!opened) throw makeWinDivertOpenError(layerName, error);
}

void UserSpaceNatHandler::divertSubnet(const std::u16string& subnet) {
    std::string failure;
    // A failure throws: start undoes itself on it, while addSubnet passes it on to its caller.
    if (!diversion.addSubnet(subnetRange(parseSubnet(subnet)), failure)) {
        throw std::runtime_error("NAT could not start: " + failure);
    }
}

void UserSpaceNatHandler::addSubnet(const std::u16string& subnet) {
    if (!running) throw std::logic_error("NAT could not take the subnet " + toUtf8(subnet) + ": it is not running");
    // The start logged the handler's own subnet; another tunnel's is logged as it joins.
    if (subnet != vpnSubnet) logSubnetRange("[NATHandler] ", subnet);
    // Diverted before it is listed, so a subnet whose rules failed is not taken up again by the
    // next start.
    divertSubnet(subnet);
    // The configured subnet is listed from construction and others may be added twice; a second
    // entry would be diverted twice at the next start.
    if (std::find(subnets.begin(), subnets.end(), subnet) == subnets.end()) subnets.push_back(subnet);
}

void UserSpaceNatHandler::removeSubnet(const std::u16string& subnet) {
    const ParsedSubnet parsed = parseSubnet(subnet);
    // Built the same way as subnetRange, so that it names the very range that divertSubnet added.
    if (running) diversion.removeSubnet({dotted(parsed.base), dotted(parsed.base | ~parsed.mask)});
    // Their ports would otherwise bring answers to whoever gets these addresses next.
    natManager.removeMappingsWithin(htonl(parsed.base & parsed.mask), htonl(parsed.mask));
    // Done while stopped as well, so the next start leaves the subnet out, even if it is the
    // configured one.
    subnets.erase(std::remove(subnets.begin(), subnets.end(), subnet), subnets.end());
}

void UserSpaceNatHandler::divertAround(const OwnTunnel& tunnel) {
    std::string failure;
    // Unlike a subnet's failure this one is only logged, so neither start nor exemptOwnTunnel
    // fails over it.
    if (!diversion.exemptOwnTunnel({toUtf8(tunnel.address), tunnel.port}, failure)) {
        natLog(CoreLogger::kWarning, "[NATHandler] The tunnel at " + toUtf8(tunnel.address) + ", port " +
                                         std::to_string(tunnel.port) +
                                         ", passes the NAT's rules like any other traffic: " + failure);
    }
}

void UserSpaceNatHandler::exemptOwnTunnel(const OwnTunnel& tunnel) {
    if (std::find(ownTunnels.begin(), ownTunnels.end(), tunnel) != ownTunnels.end()) return;
    // Recorded even while the NAT is stopped; start then applies the whole list.
    ownTunnels.push_back(tunnel);
    if (running) divertAround(tunnel);
}

void UserSpaceNatHandler::removeOwnTunnel(const OwnTunnel& tunnel) {
    if (running) diversion.removeOwnTunnel({toUtf8(tunnel.address), tunnel.port});
    ownTunnels.erase(std::remove(ownTunnels.begin(), ownTunnels.end(), tunnel), ownTunnels.end());
}

void UserSpaceNatHandler::start() {
    // A joinable thread means that the last run was not stopped. Assigning a new std::thread over
    // it would end the process, so that run is taken down first.
    if (forwardThread.joinable() || inboundThread.joinable()) {
        natLog(CoreLogger::kWarning,
               "[NATHandler::start] Called while already running. Restarting NAT handler cleanly.");
        stop();
    }
    // Checked before running is set, as nothing has been set up yet that stop would have to undo.
    if (!translator) throw std::runtime_error("NAT could not start: invalid public address " + toUtf8(publicIp));
    packetLoop.reset();
    // Set before the first step that can fail: stop returns at once unless running is true, and
    // the handler below relies on it to undo a partial start.
    running = true;
    for (auto* counter : {&packetsOut, &refusedOut, &packetsIn, &tooBigIn, &filteredIn}) *counter = 0;
    // Counting from now puts the first periodic statistics line a full interval, 60 seconds, after
    // the start.
    lastStatsTime = nowSeconds();
    natLog(CoreLogger::kDebug, "[NATHandler::start] Starting NATHandler...");
    try {
        natLog(CoreLogger::kDebug, "[NATHandler::start] Starting NATManager GC thread...");
        natManager.startGcThread();
        logSubnetRange("[NATHandler::start] ", vpnSubnet);
        const std::string address = toUtf8(publicIp);
        const std::string p1 = std::to_string(portRangeStart);
        const std::string p2 = std::to_string(portRangeEnd);
        // This text is only logged; the actual rules come from divertInbound, which gets the same
        // address and ports.
        const std::string inboundFilter = "ip.DstAddr == " + address + " and (icmp or (udp and udp.DstPort >= " + p1 +
                                          " and udp.DstPort <= " + p2 + ") or (tcp and tcp.DstPort >= " + p1 +
                                          " and tcp.DstPort <= " + p2 + "))";
        natLog(CoreLogger::kDebug, "[NATHandler::start] WinDivert inbound filter: " + inboundFilter);

        natLog(CoreLogger::kDebug, "[NATHandler::start] Opening WinDivert forward handle...");
        // Fails closed: a client's packet that overflows the queue is dropped, never sent on untranslated.
        openQueue(forwardHandle, NatDiversion::kForwardQueue, Direction::Forward, "FORWARD", {false, 0});
        natLog(CoreLogger::kDebug, "[NATHandler::start] Opening WinDivert inbound handle...");
        try {
            // What the NAT rewrote comes back through the raw hook marked, where the mark takes it, and only it,
            // out of connection tracking.
            openQueue(inboundHandle, NatDiversion::kInboundQueue, Direction::Inbound, "NETWORK",
                      {true, NatDiversion::kTranslatedMark, true});
        } catch (...) {
            forwardHandle.close();
            throw;
        }
        std::string failure;
        // The rules follow the queues, so that no packet is sent to a queue number that nobody has
        // opened yet.
        if (!diversion.divertInbound(address, portRangeStart, portRangeEnd, failure)) {
            throw std::runtime_error("NAT could not start: " + failure);
        }
        for (const auto& subnet : subnets) divertSubnet(subnet);
        // The result is not needed: reserve logs its own failure, and the NAT runs without the
        // reservation.
        reservation.reserve(portRangeStart, portRangeEnd);

        natLog(CoreLogger::kDebug, "[NATHandler::start] Launching forward and inbound threads...");
        forwardThread = std::thread([this] { readQueue("forward", forwardHandle); });
        inboundThread = std::thread([this] { readQueue("inbound", inboundHandle); });

        natLog(CoreLogger::kDebug, "[NATHandler::start] Initializing ServerTrafficMonitor...");
        monitor.reset();
        monitor = std::make_unique<ServerTrafficMonitor>(&natManager, address);
        monitor->start();
        // Own tunnels named while the NAT was stopped get their exemption here, along with those
        // of an earlier run.
        for (const auto& tunnel : ownTunnels) divertAround(tunnel);
    } catch (const std::exception&) {
        natLog(CoreLogger::kError, "[NATHandler::start] Exception during start. Cleaning up.");
        // Undoes whatever was reached: the threads are joined only if they were launched, and the
        // monitor is stopped only if it exists.
        stop();
        throw;
    }
}

void UserSpaceNatHandler::readQueue(const std::string& name, Os::PacketQueue& queue) {
    // Both packet threads run through the one packetLoop, so a single packetLoop.stop in stop
    // addresses them both.
    packetLoop.run(name, [&queue](int& error) { return queue.receive(error); });
}

Os::PacketQueue::Verdict UserSpaceNatHandler::forwardPacket(std::uint8_t* packet, std::size_t length) {
    const auto result = translator->translateOutbound(packet, length);
    // Stays in force for PassThrough: the packet goes on unchanged and no counter moves.
    Os::PacketQueue::Verdict verdict = Os::PacketQueue::Verdict::Accept;
    if (result == NatPacketTranslator::Drop) {
        ++refusedOut;
        verdict = Os::PacketQueue::Verdict::Drop;
    } else if (result == NatPacketTranslator::Translated) {
        // The kernel completes offloaded checksums before it queues a packet, so the translator's in-place
        // updates keep every checksum right without a pass over the payload.
        ++packetsOut;
        verdict = Os::PacketQueue::Verdict::AcceptModified;
    }
    logStatistics(false);
    return verdict;
}

Os::PacketQueue::Verdict UserSpaceNatHandler::inboundPacket(std::uint8_t* packet, std::size_t length) {
    Ipv4Packet ipv4(packet, length);
    // Read before the translation, which rewrites the packet in place and may clear the flag. A
    // 1400-byte packet with don't-fragment set qualifies, one of exactly 1280 bytes does not; it
    // is counted below only if it was translated.
    const bool tooBig = length > kTunnelMtu && ipv4.wellFormed() && ipv4.dontFragment();
    const auto result = translator->translateInbound(packet, length);
    Os::PacketQueue::Verdict verdict = Os::PacketQueue::Verdict::Accept;
    if (result == NatPacketTranslator::Drop) {
        ++filteredIn;
        verdict = Os::PacketQueue::Verdict::Drop;
    } else if (result == NatPacketTranslator::Translated) {
        ++packetsIn;
        if (tooBig) ++tooBigIn;
        verdict = Os::PacketQueue::Verdict::AcceptModified;
    }
    logStatistics(false);
    return verdict;
}

void UserSpaceNatHandler::stop() {
    // Makes a second stop harmless, such as the destructor's after an explicit one.
    if (!running) return;
    packetLoop.stop();
    natManager.stopGcThread();
    // Both queues are shut down before the joins, since the joins wait for the readers to return.
    forwardHandle.shutdown();
    inboundHandle.shutdown();
    if (forwardThread.joinable()) forwardThread.join();
    if (inboundThread.joinable()) inboundThread.join();
    // The rules go while the queues are still open; closing the queues first would leave rules
    // that point at queues without a reader.
    diversion.removeNat();
    reservation.release();
    forwardHandle.close();
    inboundHandle.close();
    if (monitor) {
        monitor->stop();
        monitor.reset();
    }
    logStatistics(true);
    // Cleared last, after everything that the early return at the top would otherwise skip.
    running = false;
}

void UserSpaceNatHandler::logStatistics(bool force) {
    const std::int64_t now = nowSeconds();
    if (!force) {
        std::int64_t last = lastStatsTime.load();
        if (now - last < kStatisticsIntervalSec) return;
        // Both packet threads come here, and the exchange lets one of them log. With a last time
        // of 100 and now at 160, both may pass the interval test, but the first sets 160 and the
        // other no longer finds 100 and returns.
        if (!lastStatsTime.compare_exchange_strong(last, now)) return;
    }
    natLog(CoreLogger::kInfo,
           "[NATHandler] Carried " + std::to_string(packetsOut.load()) + " packets out and " +
               std::to_string(packetsIn.load()) + " in, of which " + std::to_string(tooBigIn.load()) +
               " were too big for the tunnel and had don't-fragment cleared; filtered " +
               std::to_string(filteredIn.load()) + " in, refused " + std::to_string(refusedOut.load()) + " out.");
}

UserSpaceNatHandler::Statistics UserSpaceNatHandler::statistics() const {
    // Each counter is read on its own, so while packets flow the values need not belong to the
    // same instant. Their order has to match the fields of Statistics.
    return {packetsOut.load(), refusedOut.load(), packetsIn.load(), tooBigIn.load(), filteredIn.load()};
}
