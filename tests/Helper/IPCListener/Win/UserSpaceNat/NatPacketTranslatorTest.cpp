/*
 * Builds IPv4 packets byte by byte, sends them through the translator in both directions and
 * compares the addresses, ports, identifications and checksums that come out. Packets are changed
 * in place, so a test can read the NAT port from an outbound packet and build the answer or the
 * ICMP error from it. An outbound packet normally has to go first, because it creates the mapping
 * that inbound ones are matched against. The checksums are compared with a full recomputation,
 * which stands apart from the translator's own incremental updates.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "FakeNatClock.h"
#include "Helper/IPCListener/Win/UserSpaceNat/NatPacketTranslator.h"
#include "NatTestPackets.h"

namespace {

using namespace QuillmereTest::NatTestPackets;
using Bytes = std::vector<std::uint8_t>;

// Both flags sit in the 16-bit field at offset 6, whose lower 13 bits hold the fragment offset in
// units of 8 bytes. A plain 3 there is therefore a last fragment starting at byte 24.
constexpr std::uint16_t kDontFragment = 0x4000;
constexpr std::uint16_t kMoreFragments = 0x2000;

const std::uint32_t kPublic = address("192.0.2.1");
const std::uint32_t kStranger = address("192.0.2.9");

// Packet fields are big-endian: the bytes 0x12 0x34 read as 0x1234 on any host.
std::uint16_t read16(const Bytes& packet, std::size_t offset) {
    return static_cast<std::uint16_t>(packet[offset] << 8 | packet[offset + 1]);
}
void write16(Bytes& packet, std::size_t offset, std::uint16_t value) {
    packet[offset] = static_cast<std::uint8_t>(value >> 8);
    packet[offset + 1] = static_cast<std::uint8_t>(value);
}
// Unlike read16 this leaves the bytes in network order, so that the result compares directly with
// what address() gives. The memcpy also avoids an unaligned read.
std::uint32_t readAddress(const Bytes& packet, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, packet.data() + offset, 4);
    return value;
}

// An IPv4 packet with a 20-byte header and the given transport bytes, with correct checksums.
Bytes ipv4(std::uint32_t source, std::uint32_t destination, std::uint8_t protocol, const Bytes& transport,
           std::uint16_t identification = 0x1234, std::uint16_t flagsAndOffset = 0) {
    Bytes packet(20, 0);
    // Version 4 with a header of 5 words, which is 20 bytes.
    packet[0] = 0x45;
    write16(packet, 2, static_cast<std::uint16_t>(20 + transport.size()));
    write16(packet, 4, identification);
    write16(packet, 6, flagsAndOffset);
    packet[8] = 64;
    packet[9] = protocol;
    std::memcpy(packet.data() + 12, &source, 4);
    std::memcpy(packet.data() + 16, &destination, 4);
    packet.insert(packet.end(), transport.begin(), transport.end());
    // The header checksum is still 0 here and the transport bytes are as passed in; withChecksums
    // fills in the checksums where a test needs them.
    return packet;
}

// Every checksum computed from scratch over the whole packet: the reference the in-place updates must meet.
void recomputeChecksums(Bytes& packet) {
    Ipv4Packet ipv4(packet.data(), packet.size());
    const std::size_t header = ipv4.headerLength();
    Ipv4Packet::recomputeBlockChecksum(packet.data(), header, 10);
    // A transport checksum covers the whole datagram, so it cannot be computed from one fragment;
    // only the header checksum is set for those.
    if (ipv4.isFragment()) return;
    std::uint8_t* transport = ipv4.transport();
    const std::size_t length = ipv4.transportLength();
    const std::uint8_t protocol = ipv4.protocol();
    if (protocol == kIcmp) {
        // An ICMP checksum covers only the message itself, without the pseudo-header of addresses
        // that TCP and UDP add.
        Ipv4Packet::recomputeBlockChecksum(transport, length, 2);
        return;
    }
    const std::size_t checksumOffset = Ipv4Packet::transportChecksumOffset(protocol);
    if (checksumOffset == 0) return;
    // The field lies inside the summed range, so an old value left there would spoil the result.
    Ipv4Packet::write16(transport + checksumOffset, 0);
    // The pseudo-header consists of both addresses, which are 8 adjacent bytes, the protocol and
    // the transport length.
    const std::uint32_t pseudo =
        Ipv4Packet::sum(packet.data() + Ipv4Packet::kSourceOffset, 8) + protocol + static_cast<std::uint32_t>(length);
    const auto checksum = static_cast<std::uint16_t>(~Ipv4Packet::fold(Ipv4Packet::sum(transport, length, pseudo)));
    // In UDP a checksum of 0 means that there is none, so a computed 0 is sent as 0xFFFF, which is
    // equal to it in one's-complement arithmetic.
    Ipv4Packet::write16(transport + checksumOffset, protocol == kUdp && checksum == 0 ? 0xFFFF : checksum);
}

// Takes its packet by value, so the caller's copy keeps the checksums it had.
Bytes withChecksums(Bytes packet) {
    recomputeChecksums(packet);
    return packet;
}

// The length field covers the 8-byte header too: the default payload of 4 gives 12. The checksum
// stays 0.
Bytes udp(std::uint16_t sourcePort, std::uint16_t destinationPort, std::size_t payload = 4) {
    Bytes header(8 + payload, 0);
    write16(header, 0, sourcePort);
    write16(header, 2, destinationPort);
    write16(header, 4, static_cast<std::uint16_t>(header.size()));
    for (std::size_t i = 8; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(i * 7);
    return header;
}

Bytes tcp(std::uint16_t sourcePort, std::uint16_t destinationPort, std::uint8_t flags) {
    Bytes header(20, 0);
    write16(header, 0, sourcePort);
    write16(header, 2, destinationPort);
    // The upper four bits are the header length in words: 5 words, 20 bytes, no options.
    header[12] = 0x50;
    header[13] = flags;
    write16(header, 14, 65535);
    return header;
}

Bytes icmpEcho(std::uint8_t type, std::uint16_t identifier) {
    // The identifier at offset 4 is filled in below; the 1 is the low byte of the sequence number.
    Bytes header{type, 0, 0, 0, 0, 0, 0, 1, 'p', 'i', 'n', 'g'};
    write16(header, 4, identifier);
    return header;
}

// The default of 28 bytes is an IP header plus the first 8 transport bytes, just enough to hold
// the ports of the quoted packet. The quoted packet must be at least that long.
Bytes icmpError(std::uint8_t type, const Bytes& quoted, std::size_t quotedBytes = 28) {
    Bytes message{type, 0, 0, 0, 0, 0, 0, 0};
    message.insert(message.end(), quoted.begin(), quoted.begin() + static_cast<std::ptrdiff_t>(quotedBytes));
    return message;
}

// Every checksum the packet carries is what a full recomputation gives.
void expectChecksumsValid(const Bytes& packet) { EXPECT_EQ(withChecksums(packet), packet); }

class NatPacketTranslatorTest : public ::testing::Test {
protected:
    std::shared_ptr<QuillmereTest::FakeNatClock> clock = std::make_shared<QuillmereTest::FakeNatClock>();
    NATManager table{NATManager::Settings{}, clock};
    // Must be declared after the table it works on, as members are built in this order. 500 is the
    // first new identification given to inbound packets and 100 the first for outbound ones.
    NatPacketTranslator translator{table, kPublic, 500, 100};

    NatPacketTranslator::Result out(Bytes& packet) {
        return translator.translateOutbound(packet.data(), packet.size());
    }
    NatPacketTranslator::Result in(Bytes& packet) { return translator.translateInbound(packet.data(), packet.size()); }
};

TEST_F(NatPacketTranslatorTest, TcpAndUdpLeaveWithThePublicAddressAndANatPortAndTheirAnswersComeBack) {
    for (const std::uint8_t protocol : {kTcp, kUdp}) {
        SCOPED_TRACE(protocol);
        const auto transport = [&](std::uint16_t from, std::uint16_t to) {
            return protocol == kTcp ? tcp(from, to, 0x02) : udp(from, to);
        };
        // Adding the protocol number gives each round its own client port: 40006 for TCP and 40017
        // for UDP.
        Bytes packet = withChecksums(ipv4(kClient, kRemote, protocol, transport(40000 + protocol, 80)));
        ASSERT_EQ(out(packet), NatPacketTranslator::Translated);
        EXPECT_EQ(readAddress(packet, 12), kPublic);
        const std::uint16_t natPort = read16(packet, 20);
        EXPECT_GE(natPort, 30000);
        EXPECT_LE(natPort, 40000);
        // Both rounds share one translator, so the TCP packet gets identification 100 and the UDP
        // packet 101.
        EXPECT_EQ(read16(packet, 4), 100 + (protocol == kUdp ? 1 : 0));
        expectChecksumsValid(packet);

        Bytes answer = withChecksums(ipv4(kRemote, kPublic, protocol, transport(80, natPort), 0x4321, kDontFragment));
        ASSERT_EQ(in(answer), NatPacketTranslator::Translated);
        EXPECT_EQ(readAddress(answer, 16), kClient);
        EXPECT_EQ(read16(answer, 22), 40000 + protocol);
        // An inbound packet loses its don't-fragment flag, and with it the identification it came
        // with.
        EXPECT_EQ(read16(answer, 6) & kDontFragment, 0);
        EXPECT_NE(read16(answer, 4), 0x4321);
        expectChecksumsValid(answer);

        Bytes unsolicited = withChecksums(ipv4(kStranger, kPublic, protocol, transport(80, natPort)));
        // The port is mapped, but this host was never sent to, so the packet is dropped. A port
        // without a mapping may belong to the host itself, so the packet below is passed on
        // unchanged.
        EXPECT_EQ(in(unsolicited), NatPacketTranslator::Drop);
        Bytes noMapping = withChecksums(ipv4(kRemote, kPublic, protocol, transport(80, 29999)));
        EXPECT_EQ(in(noMapping), NatPacketTranslator::PassThrough);
    }
}

TEST_F(NatPacketTranslatorTest, UdpChecksumZeroStaysZeroAndAComputedZeroIsWrittenAsAllOnes) {
    // Built without withChecksums, so the UDP checksum at offset 26 is 0. The fragment flag
    // matters: the full checksum cannot be recomputed from a fragment, so only an in-place update
    // is possible.
    Bytes none = ipv4(kClient, kRemote, kUdp, udp(5000, 53), 7, kMoreFragments);
    ASSERT_EQ(out(none), NatPacketTranslator::Translated);
    EXPECT_EQ(read16(none, 26), 0);

    // Find a payload word that makes the translated datagram's checksum come out as 0.
    Bytes probe = withChecksums(ipv4(kClient, kRemote, kUdp, udp(5001, 4000), 8, kMoreFragments));
    // This packet is only sent to learn which NAT port client port 5001 gets; the sum below
    // depends on it.
    ASSERT_EQ(out(probe), NatPacketTranslator::Translated);
    const std::uint16_t natPort = read16(probe, 20);
    Bytes target = ipv4(kPublic, kRemote, kUdp, udp(natPort, 4000));
    // Offset 28 is the first payload word, cleared so that the sum shows what the rest of the
    // translated datagram adds up to.
    write16(target, 28, 0);
    const std::uint16_t sum =
        Ipv4Packet::fold(Ipv4Packet::sum(target.data() + 20, 12, Ipv4Packet::sum(target.data() + 12, 8) + kUdp + 12));
    // With that word the datagram's one's-complement sum is 0xFFFF, whose checksum is 0.
    Bytes zero = ipv4(kClient, kRemote, kUdp, udp(5001, 4000), 8, kMoreFragments);
    // The word fills the sum up to 0xFFFF: if the rest gave 0x1234, it would be 0xEDCB.
    write16(zero, 28, static_cast<std::uint16_t>(0xFFFF - sum));
    Ipv4Packet(zero.data(), zero.size()).recomputeBlockChecksum(zero.data(), 20, 10);
    {
        Bytes whole = zero;
        // recomputeChecksums skips the transport part of a fragment, so the UDP checksum is
        // computed on a copy with the flag cleared and then carried over.
        write16(whole, 6, 0);
        recomputeChecksums(whole);
        write16(zero, 26, read16(whole, 26));
    }
    ASSERT_EQ(out(zero), NatPacketTranslator::Translated);
    EXPECT_EQ(read16(zero, 20), natPort);
    // The untranslated datagram had an ordinary checksum; the update brings it to 0, which must
    // not be written as such.
    EXPECT_EQ(read16(zero, 26), 0xFFFF);
}

// Whole packets go back to the kernel with only the in-place checksum updates: they must come out as a full
// recomputation would make them, whatever the payload's length and bytes.
TEST_F(NatPacketTranslatorTest, TranslatedPacketsCarryTheChecksumsAFullRecomputationGives) {
    std::uint16_t clientPort = 20000;
    for (const std::uint8_t protocol : {kTcp, kUdp}) {
        // Odd lengths leave a last byte that is summed as if a zero byte followed it, which is
        // where an update or a sum can go wrong unnoticed.
        for (const std::size_t payload : {0, 1, 2, 3, 7, 8, 255, 1201, 1228, 1400}) {
            SCOPED_TRACE(std::to_string(protocol) + " with " + std::to_string(payload) + " payload bytes");
            const auto transport = [&](std::uint16_t from, std::uint16_t to, std::uint8_t flags) {
                Bytes bytes = protocol == kTcp ? tcp(from, to, flags) : udp(from, to, payload);
                if (protocol == kTcp) {
                    for (std::size_t i = 0; i < payload; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 31 + 5));
                }
                return bytes;
            };
            // A new client port for each packet gives each its own mapping, so the checksums
            // change by different amounts.
            ++clientPort;
            Bytes outbound = withChecksums(ipv4(kClient, kRemote, protocol, transport(clientPort, 443, 0x02)));
            ASSERT_EQ(out(outbound), NatPacketTranslator::Translated);
            expectChecksumsValid(outbound);

            Bytes answer = withChecksums(ipv4(kRemote, kPublic, protocol, transport(443, read16(outbound, 20), 0x12)));
            ASSERT_EQ(in(answer), NatPacketTranslator::Translated);
            expectChecksumsValid(answer);
        }
    }
}

// A UDP checksum of 0 says the sender computed none: the datagram goes on without one in both directions.
TEST_F(NatPacketTranslatorTest, AWholeUdpDatagramWithoutChecksumStaysWithout) {
    Bytes outbound = ipv4(kClient, kRemote, kUdp, udp(5002, 53, 13));
    Ipv4Packet::recomputeBlockChecksum(outbound.data(), 20, 10);
    ASSERT_EQ(out(outbound), NatPacketTranslator::Translated);
    EXPECT_EQ(read16(outbound, 26), 0);
    // A header that includes its correct checksum sums to 0xFFFF. expectChecksumsValid would not
    // do here, because it computes a UDP checksum and the field has to stay 0.
    EXPECT_EQ(Ipv4Packet::fold(Ipv4Packet::sum(outbound.data(), 20)), 0xFFFF);

    Bytes answer = ipv4(kRemote, kPublic, kUdp, udp(53, read16(outbound, 20), 13));
    Ipv4Packet::recomputeBlockChecksum(answer.data(), 20, 10);
    ASSERT_EQ(in(answer), NatPacketTranslator::Translated);
    EXPECT_EQ(read16(answer, 26), 0);
    EXPECT_EQ(Ipv4Packet::fold(Ipv4Packet::sum(answer.data(), 20)), 0xFFFF);
}

TEST_F(NatPacketTranslatorTest, IcmpEchoGetsANatIdentifierAndTheReplyTheClientsOwn) {
    Bytes request = withChecksums(ipv4(kClient, kRemote, kIcmp, icmpEcho(8, 77)));
    ASSERT_EQ(out(request), NatPacketTranslator::Translated);
    // Offset 24 is the echo identifier, 4 bytes into the ICMP message. It takes the place of the
    // port that TCP and UDP have.
    const std::uint16_t natId = read16(request, 24);
    EXPECT_GE(natId, 30000);
    EXPECT_EQ(readAddress(request, 12), kPublic);
    expectChecksumsValid(request);

    Bytes reply = withChecksums(ipv4(kRemote, kPublic, kIcmp, icmpEcho(0, natId)));
    ASSERT_EQ(in(reply), NatPacketTranslator::Translated);
    EXPECT_EQ(read16(reply, 24), 77);
    EXPECT_EQ(readAddress(reply, 16), kClient);
    expectChecksumsValid(reply);

    // Identifier 5 has no mapping, so an echo request to the public address is left to the host.
    // An echo reply from a client creates no mapping either and is dropped.
    Bytes hostPing = withChecksums(ipv4(kRemote, kPublic, kIcmp, icmpEcho(8, 5)));
    EXPECT_EQ(in(hostPing), NatPacketTranslator::PassThrough);
    Bytes clientReply = withChecksums(ipv4(kClient, kRemote, kIcmp, icmpEcho(0, 5)));
    EXPECT_EQ(out(clientReply), NatPacketTranslator::Drop);
}

TEST_F(NatPacketTranslatorTest, IcmpErrorsAboutTranslatedPacketsAreTranslatedInsideAndOut) {
    Bytes datagram = withChecksums(ipv4(kClient, kRemote, kUdp, udp(5000, 4000)));
    ASSERT_EQ(out(datagram), NatPacketTranslator::Translated);
    const std::uint16_t natPort = read16(datagram, 20);

    // The remote host says its port is closed, quoting what it received.
    Bytes unreachable = withChecksums(ipv4(kRemote, kPublic, kIcmp, icmpError(3, datagram)));
    ASSERT_EQ(in(unreachable), NatPacketTranslator::Translated);
    EXPECT_EQ(readAddress(unreachable, 16), kClient);
    // The quoted packet starts at 28, after the outer IP header and the 8-byte ICMP header. Its
    // source address is at 40 and its source port at 48, and both must be the client's again.
    EXPECT_EQ(readAddress(unreachable, 28 + 12), kClient);
    EXPECT_EQ(read16(unreachable, 28 + 20), 5000);
    expectChecksumsValid(unreachable);
    // The quoted header has its own checksum, which expectChecksumsValid does not look at.
    // Recomputing it on a copy must change nothing.
    Bytes quoted(unreachable.begin() + 28, unreachable.begin() + 48);
    Ipv4Packet(quoted.data(), quoted.size()).recomputeBlockChecksum(quoted.data(), 20, 10);
    EXPECT_EQ(Bytes(quoted.begin(), quoted.end()), Bytes(unreachable.begin() + 28, unreachable.begin() + 48));

    // The client says the same about an answer it got.
    Bytes answer = withChecksums(ipv4(kRemote, kPublic, kUdp, udp(4000, natPort)));
    ASSERT_EQ(in(answer), NatPacketTranslator::Translated);
    Bytes clientError = withChecksums(ipv4(kClient, kRemote, kIcmp, icmpError(3, answer)));
    ASSERT_EQ(out(clientError), NatPacketTranslator::Translated);
    EXPECT_EQ(readAddress(clientError, 12), kPublic);
    // In this direction the client is the quoted packet's destination, so the address at 28 + 16
    // and the port at 28 + 22 have to be turned back into the public ones.
    EXPECT_EQ(readAddress(clientError, 28 + 16), kPublic);
    EXPECT_EQ(read16(clientError, 28 + 22), natPort);
    expectChecksumsValid(clientError);

    // From a host the mapping never talked to: dropped; about no mapping at all: left to the host.
    Bytes toStranger = withChecksums(ipv4(kPublic, kStranger, kUdp, udp(natPort, 4000)));
    Bytes strangerError = withChecksums(ipv4(kStranger, kPublic, kIcmp, icmpError(11, toStranger)));
    EXPECT_EQ(in(strangerError), NatPacketTranslator::Drop);
    Bytes unknown = withChecksums(ipv4(kPublic, kRemote, kUdp, udp(29000, 4000)));
    Bytes unknownError = withChecksums(ipv4(kRemote, kPublic, kIcmp, icmpError(3, unknown)));
    EXPECT_EQ(in(unknownError), NatPacketTranslator::PassThrough);
}

TEST_F(NatPacketTranslatorTest, FragmentsOfOneDatagramShareOneNewIdentificationAndOthersGetTheirOwn) {
    // The 8-byte UDP header and 16 payload bytes make 24, so the second fragment starts at offset
    // 3 * 8. It has no ports and can only be matched by its addresses, protocol and
    // identification.
    Bytes first = withChecksums(ipv4(kClient, kRemote, kUdp, udp(5000, 4000, 16), 0x0101, kMoreFragments));
    Bytes second = withChecksums(ipv4(kClient, kRemote, kUdp, Bytes(16, 0xAB), 0x0101, 3));
    // Both clients chose 0x0101 for the same remote host. Once they share the public source
    // address, equal identifications would let the receiver mix up their fragments.
    Bytes otherClient = withChecksums(ipv4(address("10.8.0.3"), kRemote, kUdp, Bytes(16, 0xAB), 0x0101, 3));
    ASSERT_EQ(out(first), NatPacketTranslator::Translated);
    ASSERT_EQ(out(second), NatPacketTranslator::Translated);
    ASSERT_EQ(out(otherClient), NatPacketTranslator::Translated);
    EXPECT_EQ(read16(first, 4), read16(second, 4));
    EXPECT_NE(read16(otherClient, 4), read16(first, 4));
    EXPECT_EQ(readAddress(second, 12), kPublic);
    Bytes header(second.begin(), second.begin() + 20);
    EXPECT_EQ(withChecksums(header), header);

    // The identification is reused for 30 s only.
    clock->advanceSeconds(31);
    Bytes late = withChecksums(ipv4(kClient, kRemote, kUdp, Bytes(16, 0xAB), 0x0101, 3));
    ASSERT_EQ(out(late), NatPacketTranslator::Translated);
    EXPECT_NE(read16(late, 4), read16(first, 4));
}

TEST_F(NatPacketTranslatorTest, InboundFragmentsFollowTheirFirstFragmentToTheClient) {
    Bytes datagram = withChecksums(ipv4(kClient, kRemote, kUdp, udp(5000, 4000)));
    ASSERT_EQ(out(datagram), NatPacketTranslator::Translated);
    const std::uint16_t natPort = read16(datagram, 20);

    // The first fragment carries the NAT port; the second reaches the client only because its
    // identification matches one already seen.
    Bytes first = withChecksums(ipv4(kRemote, kPublic, kUdp, udp(4000, natPort, 16), 0x0909, kMoreFragments));
    Bytes second = withChecksums(ipv4(kRemote, kPublic, kUdp, Bytes(16, 0xCD), 0x0909, 3));
    Bytes unrelated = withChecksums(ipv4(kRemote, kPublic, kUdp, Bytes(16, 0xCD), 0x0A0A, 3));
    ASSERT_EQ(in(first), NatPacketTranslator::Translated);
    EXPECT_EQ(read16(first, 22), 5000);
    ASSERT_EQ(in(second), NatPacketTranslator::Translated);
    EXPECT_EQ(readAddress(second, 16), kClient);
    EXPECT_EQ(read16(second, 4), 0x0909);
    // No first fragment with this identification has come in, so nothing ties the packet to a
    // client and it is left to the host.
    EXPECT_EQ(in(unrelated), NatPacketTranslator::PassThrough);
}

TEST_F(NatPacketTranslatorTest, DontFragmentIsKeptOutboundAndClearedInbound) {
    Bytes packet = withChecksums(ipv4(kClient, kRemote, kUdp, udp(5000, 4000), 0x7777, kDontFragment));
    ASSERT_EQ(out(packet), NatPacketTranslator::Translated);
    // With don't-fragment set the outbound identification is kept, while packets without the flag
    // get a new one.
    EXPECT_EQ(read16(packet, 4), 0x7777);
    EXPECT_NE(read16(packet, 6) & kDontFragment, 0);
    const std::uint16_t natPort = read16(packet, 20);

    Bytes answer = withChecksums(ipv4(kRemote, kPublic, kUdp, udp(4000, natPort), 0x8888, kDontFragment));
    ASSERT_EQ(in(answer), NatPacketTranslator::Translated);
    EXPECT_EQ(read16(answer, 6) & kDontFragment, 0);
    // This is the first inbound packet to need a new identification, so it gets the starting value
    // given to the fixture's translator.
    EXPECT_EQ(read16(answer, 4), 500);
    expectChecksumsValid(answer);
}

TEST_F(NatPacketTranslatorTest, OtherProtocolsAreRefusedButGreAndMalformedPacketsNeverReadPastTheBuffer) {
    Bytes gre = withChecksums(ipv4(kClient, kRemote, 47, Bytes(8, 0)));
    // GRE is handed on with the client's address still in it, while another protocol without ports
    // that can be mapped here, SCTP, is dropped.
    EXPECT_EQ(out(gre), NatPacketTranslator::PassThrough);
    EXPECT_EQ(readAddress(gre, 12), kClient);
    Bytes sctp = withChecksums(ipv4(kClient, kRemote, 132, Bytes(12, 0)));
    EXPECT_EQ(out(sctp), NatPacketTranslator::Drop);

    const Bytes good = withChecksums(ipv4(kClient, kRemote, kUdp, udp(5000, 4000)));
    struct Malformed {
        const char* name;
        std::function<void(Bytes&)> damage;
    };
    // The good packet is 20 + 12 = 32 bytes long. 0x44 claims a header of 16 bytes, below the
    // minimum, and 0x4F one of 60, past the end; 0x65 claims version 6.
    const Malformed cases[] = {
        {"truncated header", [](Bytes& p) { p.resize(12); }},
        {"IHL below 5", [](Bytes& p) { p[0] = 0x44; }},
        {"IHL past the buffer", [](Bytes& p) { p[0] = 0x4F; }},
        {"total length past the buffer", [](Bytes& p) { write16(p, 2, static_cast<std::uint16_t>(p.size() + 1)); }},
        {"not version 4", [](Bytes& p) { p[0] = 0x65; }},
        {"truncated UDP header",
         [](Bytes& p) {
             // The total length is cut along with the buffer, so the IP header stays consistent
             // and only the UDP header is short: 4 of its 8 bytes.
             p.resize(24);
             write16(p, 2, 24);
         }},
    };
    for (const auto& malformed : cases) {
        SCOPED_TRACE(malformed.name);
        Bytes packet = good;
        malformed.damage(packet);
        EXPECT_EQ(out(packet), NatPacketTranslator::Drop);
        Bytes inbound = good;
        // The addresses are written before the damage, because one case cuts the packet to 12
        // bytes and these offsets would then lie outside it.
        std::memcpy(inbound.data() + 12, &kRemote, 4);
        std::memcpy(inbound.data() + 16, &kPublic, 4);
        malformed.damage(inbound);
        // Inbound packets may be dropped or left to the host, depending on the damage; they just
        // must not count as translated.
        EXPECT_NE(in(inbound), NatPacketTranslator::Translated);
    }
}

}  // namespace
