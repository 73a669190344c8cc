#include "Helper/IPCListener/Win/UserSpaceNat/ServerTrafficMonitor.h"

#include "Helper/IPCListener/Win/UserSpaceNat/Ipv4Packet.h"
#include "Helper/IPCListener/Win/UserSpaceNat/WinDivertErrors.h"
#include "Utils/CoreLogger.h"

namespace {

// Headers are all the monitor reads: IPv4 with options and the two ports.
constexpr std::uint32_t kCopyBytes = 64 + 4;

void log(int level, const std::string& message) { CoreLogger::write(level, message, "", 0); }

}  // namespace

ServerTrafficMonitor::ServerTrafficMonitor(NATManager* table, std::string address, NatDiversion& rules)
    : owner(table), serverAddress(std::move(address)), diversion(rules) {}

ServerTrafficMonitor::~ServerTrafficMonitor() { stop(); }

void ServerTrafficMonitor::start() {
    stopRequested = false;
    const std::string filter = "outbound and ip and ip.SrcAddr == " + serverAddress;
    log(CoreLogger::kDebug, "[ServerTrafficMonitor] Filter: " + filter);
    int error = 0;
    if (!divertHandle.open(
            NatDiversion::kHostQueue, kCopyBytes,
            [this](std::uint8_t* packet, std::size_t length) {
                notePacket(*owner, packet, length);
                return Os::PacketQueue::Verdict::Accept;
            },
            error)) {
        log(CoreLogger::kError, "[ServerTrafficMonitor] Failed to open WinDivert: " + winDivertErrorText(error).text +
                                    " (error " + std::to_string(error) + ")");
        return;
    }
    std::string failure;
    if (!diversion.divertHostTraffic(serverAddress, owner->settings().portRangeStart, owner->settings().portRangeEnd,
                                     failure)) {
        log(CoreLogger::kError, "[ServerTrafficMonitor] Failed to divert the host's packets: " + failure);
        diversion.removeHostTraffic();
        divertHandle.close();
        return;
    }
    diverted = true;
    monitorThread = std::thread([this] { monitorLoop(); });
}

void ServerTrafficMonitor::notePacket(NATManager& table, const std::uint8_t* packet, std::size_t length) {
    if (length < Ipv4Packet::kMinHeaderBytes || (packet[0] >> 4) != 4) return;
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    const std::uint8_t protocol = packet[9];
    const bool laterFragment = ((packet[6] & 0x1F) | packet[7]) != 0;
    if (header < Ipv4Packet::kMinHeaderBytes || laterFragment || header + 2 > length) return;
    if (protocol != Ipv4Packet::kTcp && protocol != Ipv4Packet::kUdp) return;
    table.noteHostPortInUse(Ipv4Packet::read16(packet + header), protocol);
}

void ServerTrafficMonitor::monitorLoop() {
    while (!stopRequested.load() && divertHandle.receive()) {
    }
}

void ServerTrafficMonitor::stop() {
    stopRequested = true;
    divertHandle.shutdown();
    if (monitorThread.joinable()) monitorThread.join();
    if (diverted) diversion.removeHostTraffic();
    diverted = false;
    divertHandle.close();
}
