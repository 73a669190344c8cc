#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Helper/IPCListener/Win/UserSpaceNat/NATManager.h"
#include "Os/SocketTable.h"

// Keeps the NAT's ports apart from the host's own: every second the host's TCP and UDP sockets on the public
// address (or on every address) with a port in the NAT's range are read from the kernel's socket table, and
// each such port is noted in the NAT table as a host port. Reading sockets instead of packets leaves the host's
// own traffic, a server tunnel's among it, without a rule to pass, and also sees a port that is bound but
// silent.
class ServerTrafficMonitor {
public:
    static constexpr std::chrono::seconds kReadInterval{1};

    ServerTrafficMonitor(NATManager* owner, std::string serverAddress);
    ~ServerTrafficMonitor();
    ServerTrafficMonitor(const ServerTrafficMonitor&) = delete;
    ServerTrafficMonitor& operator=(const ServerTrafficMonitor&) = delete;

    // Never throws when the socket table cannot be read: it logs, and the NAT goes on with the bind test alone.
    void start();
    void stop();

private:
    void monitorLoop();
    void noteHostPorts();

    NATManager* owner;
    std::string serverAddress;
    std::thread monitorThread;
    std::atomic<bool> stopRequested{false};
    // Opened by start, in the network namespace of the thread that starts the NAT.
    std::unique_ptr<Os::SocketTable> socketTable;
    std::uint32_t publicAddress = 0;
    std::mutex wakeMutex;
    std::condition_variable wake;
};
