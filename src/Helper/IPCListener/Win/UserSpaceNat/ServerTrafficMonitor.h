#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "Helper/IPCListener/Win/UserSpaceNat/NATManager.h"
#include "Helper/IPCListener/Win/UserSpaceNat/NatDiversion.h"
#include "Os/PacketQueue.h"

// Keeps the NAT's ports apart from the host's own: TCP and UDP packets the host sends from the public address
// with a source port in the NAT's range pass its queue (at least one a second of each port), and that port is
// noted in the NAT table as a host port. Packets are always let through unchanged.
class ServerTrafficMonitor {
public:
    ServerTrafficMonitor(NATManager* owner, std::string serverAddress, NatDiversion& diversion);
    ~ServerTrafficMonitor();
    ServerTrafficMonitor(const ServerTrafficMonitor&) = delete;
    ServerTrafficMonitor& operator=(const ServerTrafficMonitor&) = delete;

    // Never throws for a queue failure: it logs, and the NAT goes on with the bind test alone.
    void start();
    void stop();

    // Notes the source port of one packet (IPv4 header first) in the table; the verdict is always accept.
    static void notePacket(NATManager& table, const std::uint8_t* packet, std::size_t length);

private:
    void monitorLoop();

    NATManager* owner;
    std::string serverAddress;
    NatDiversion& diversion;
    std::thread monitorThread;
    std::atomic<bool> stopRequested{false};
    Os::PacketQueue divertHandle;
    bool diverted = false;
};
