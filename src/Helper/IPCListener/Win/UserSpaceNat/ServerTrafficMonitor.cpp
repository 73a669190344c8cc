/*
 * Polls the host's socket table from a thread of its own and reports the ports it finds to the NAT
 * table. start parses the address, opens the table and makes a first pass itself before it
 * launches the thread; stop wakes and joins the thread, and only then frees the table that the
 * thread reads.
 */
#include "Helper/IPCListener/Win/UserSpaceNat/ServerTrafficMonitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "Helper/IPCListener/Win/UserSpaceNat/WinDivertErrors.h"
#include "Helper/IPCListener/Win/UserSpaceNat/NatLog.h"
#include "Utils/CoreLogger.h"

namespace {


}  // namespace

ServerTrafficMonitor::ServerTrafficMonitor(NATManager* table, std::string address)
    : owner(table), serverAddress(std::move(address)) {}

ServerTrafficMonitor::~ServerTrafficMonitor() { stop(); }

void ServerTrafficMonitor::start() {
    stopRequested = false;
    in_addr address{};
    if (::inet_pton(AF_INET, serverAddress.c_str(), &address) != 1) {
        natLog(CoreLogger::kError, "[ServerTrafficMonitor] Not an IPv4 address: " + serverAddress);
        return;
    }
    // Kept in host byte order for the comparison with the endpoints in noteHostPorts.
    publicAddress = ntohl(address.s_addr);
    natLog(CoreLogger::kDebug, "[ServerTrafficMonitor] Reading the host's sockets on " + serverAddress);
    socketTable = std::make_unique<Os::SocketTable>();
    if (!socketTable->isOpen()) {
        const int error = socketTable->errorNumber();
        natLog(CoreLogger::kError, "[ServerTrafficMonitor] Failed to open WinDivert: " + winDivertErrorText(error).text +
                                    " (error " + std::to_string(error) + ")");
        socketTable.reset();
        return;
    }
    // This first pass runs on the caller's thread, so the ports already in use are noted by the
    // time start returns, not an interval later.
    noteHostPorts();
    monitorThread = std::thread([this] { monitorLoop(); });
}

void ServerTrafficMonitor::noteHostPorts() {
    const auto& settings = owner->settings();
    for (const std::uint8_t protocol : {std::uint8_t{IPPROTO_TCP}, std::uint8_t{IPPROTO_UDP}}) {
        const auto endpoints = socketTable->localEndpoints(protocol, settings.portRangeStart, settings.portRangeEnd);
        // A protocol whose sockets could not be read is skipped for this pass; the next pass asks
        // again.
        if (!endpoints) continue;
        for (const auto& endpoint : *endpoints) {
            if (endpoint.address == publicAddress || endpoint.address == INADDR_ANY) {
                owner->noteHostPortInUse(endpoint.port, protocol);
            }
        }
    }
}

void ServerTrafficMonitor::monitorLoop() {
    std::unique_lock lock(wakeMutex);
    while (!wake.wait_for(lock, kReadInterval, [this] { return stopRequested.load(); })) {
        // The mutex is free during the read, so stop can set its flag without waiting for the
        // socket table.
        lock.unlock();
        noteHostPorts();
        lock.lock();
    }
}

void ServerTrafficMonitor::stop() {
    {
        // Setting the flag under the mutex keeps it from falling between the loop's test and its
        // sleep, where the notification would be lost and stop would wait out the interval.
        std::lock_guard lock(wakeMutex);
        stopRequested = true;
    }
    wake.notify_all();
    if (monitorThread.joinable()) monitorThread.join();
    socketTable.reset();
}
