#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Helper/IPCListener/Win/ServerNat/NATHandler.h"
#include "Helper/IPCListener/Win/UserSpaceNat/NATManager.h"
#include "Helper/IPCListener/Win/UserSpaceNat/NatDiversion.h"
#include "Helper/IPCListener/Win/UserSpaceNat/NatPacketLoop.h"
#include "Helper/IPCListener/Win/UserSpaceNat/NatPacketTranslator.h"
#include "Helper/IPCListener/Win/UserSpaceNat/NatPortReservation.h"
#include "Helper/IPCListener/Win/UserSpaceNat/ServerTrafficMonitor.h"
#include "Os/ICommandRunner.h"
#include "Os/PacketQueue.h"
#include "Os/StateFile.h"

// The helper's user-space source NAT for the server tunnels: one packet queue gets the packets the host
// forwards from the tunnels' subnets to the outside, another the packets for the public address (NAT ports
// and ICMP); each is rewritten in place by the translator with the NAT table's help and handed back.
class UserSpaceNatHandler : public NATHandler {
public:
    struct Statistics {
        std::uint64_t packetsOut = 0;
        std::uint64_t refusedOut = 0;
        std::uint64_t packetsIn = 0;
        std::uint64_t tooBigIn = 0;
        std::uint64_t filteredIn = 0;
    };
    static constexpr std::size_t kTunnelMtu = 1280;
    static constexpr std::int64_t kStatisticsIntervalSec = 60;

    // Throws std::invalid_argument or std::out_of_range for a subnet text that is not a.b.c.d/n. The port range's
    // reservation goes on record in the network state file.
    UserSpaceNatHandler(const Config& config, std::unique_ptr<Os::ICommandRunner> runner, Os::StateFile networkState,
                        std::shared_ptr<NatClock> clock = nullptr);
    ~UserSpaceNatHandler() override;

    void start() override;
    void stop() override;
    void addSubnet(const std::u16string& subnet) override;
    void removeSubnet(const std::u16string& subnet) override;
    void exemptOwnTunnel(const OwnTunnel& tunnel) override;
    void removeOwnTunnel(const OwnTunnel& tunnel) override;

    void logStatistics(bool force);
    void dumpEntries() const { natManager.dumpEntries(); }
    Statistics statistics() const;

private:
    enum class Direction { Forward, Inbound };
    Os::PacketQueue::Verdict forwardPacket(std::uint8_t* packet, std::size_t length);
    Os::PacketQueue::Verdict inboundPacket(std::uint8_t* packet, std::size_t length);
    void openQueue(Os::PacketQueue& queue, std::uint16_t number, Direction direction, const char* layerName,
                   const Os::PacketQueue::Options& options);
    void readQueue(const std::string& name, Os::PacketQueue& queue);
    void divertSubnet(const std::u16string& subnet);
    void divertAround(const OwnTunnel& tunnel);
    std::int64_t nowSeconds() const;

    std::u16string vpnSubnet;
    std::u16string publicIp;
    std::uint16_t portRangeStart;
    std::uint16_t portRangeEnd;
    // Every subnet the NAT translates, the configured one first; a restart diverts them all again.
    std::vector<std::u16string> subnets;
    // The host's server tunnels; a restart exempts them again.
    std::vector<OwnTunnel> ownTunnels;
    std::unique_ptr<Os::ICommandRunner> commands;
    NatDiversion diversion;
    NatPortReservation reservation;
    Os::PacketQueue forwardHandle;
    Os::PacketQueue inboundHandle;
    std::thread forwardThread;
    std::thread inboundThread;
    NatPacketLoop packetLoop;
    std::atomic<bool> running{false};
    std::atomic<std::uint64_t> packetsOut{0};
    std::atomic<std::uint64_t> refusedOut{0};
    std::atomic<std::uint64_t> packetsIn{0};
    std::atomic<std::uint64_t> tooBigIn{0};
    std::atomic<std::uint64_t> filteredIn{0};
    std::atomic<std::int64_t> lastStatsTime{0};
    NATManager natManager;
    std::unique_ptr<NatPacketTranslator> translator;
    std::unique_ptr<ServerTrafficMonitor> monitor;
};
