#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "Helper/IPCListener/Win/UserSpaceNat/Ipv4Packet.h"
#include "Helper/IPCListener/Win/UserSpaceNat/NATManager.h"

// Rewrites the user-space NAT's packets in place with the help of the NAT table: a client's packets to the
// outside get the public address and their NAT port or identifier, answers to the public address get the
// client's. translateOutbound runs on the forward thread only, translateInbound on the inbound thread only.
class NatPacketTranslator {
public:
    enum Result : unsigned { Translated = 0, PassThrough = 1, Drop = 2 };

    static constexpr std::int64_t kFragmentLifetimeNs = 30'000'000'000;
    static constexpr std::size_t kMaxFragmentEntries = 4095;

    // publicAddress in network byte order, as the header carries it.
    NatPacketTranslator(NATManager& natManager, std::uint32_t publicAddress, std::uint16_t inboundIpIdStart,
                        std::uint16_t outboundIpIdStart);

    Result translateOutbound(std::uint8_t* packet, std::size_t length);
    Result translateInbound(std::uint8_t* packet, std::size_t length);

private:
    struct FragmentKey {
        std::uint32_t source = 0;
        std::uint32_t destination = 0;
        std::uint16_t identification = 0;
        std::uint8_t protocol = 0;
        bool operator==(const FragmentKey&) const = default;
    };
    struct FragmentKeyHash {
        std::size_t operator()(const FragmentKey& key) const noexcept;
    };
    struct FragmentIdEntry {
        std::uint16_t newIdentification = 0;
        std::int64_t created = 0;
    };
    // The client an inbound datagram's first fragment went to, for its later fragments.
    struct InboundFragmentEntry {
        std::uint32_t clientAddress = 0;
        std::int64_t created = 0;
    };
    template <typename Entry>
    using FragmentTable = std::unordered_map<FragmentKey, Entry, FragmentKeyHash>;

    Result translateOutboundIcmp(Ipv4Packet& packet);
    Result translateOutboundIcmpError(Ipv4Packet& packet);
    Result translateInboundIcmp(Ipv4Packet& packet);
    Result translateInboundIcmpError(Ipv4Packet& packet);
    Result translateInboundLaterFragment(Ipv4Packet& packet);
    void rememberInboundFragment(const FragmentKey& key, std::uint32_t clientAddress);
    void assignOutboundIpId(Ipv4Packet& packet, std::uint32_t sourceAsReceived, std::uint16_t idAsReceived);
    void dontFragmentStep(Ipv4Packet& packet);
    template <typename Entry>
    static void makeRoom(FragmentTable<Entry>& table, std::int64_t now);

    NATManager* natManager;
    std::uint32_t publicAddress;
    std::atomic<std::uint16_t> inboundIpId;
    std::atomic<std::uint16_t> outboundIpId;
    FragmentTable<FragmentIdEntry> fragmentIds;
    FragmentTable<InboundFragmentEntry> inboundFragments;
};
