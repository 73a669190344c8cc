/*
 * Rewrites IPv4 packets in place between the clients' addresses and the public one, and answers
 * for each whether it was translated, should go on untouched or must be dropped. Outbound packets
 * get the public address and a port or echo identifier from the NAT manager; inbound ones are
 * matched to such a mapping and turned back. Later fragments carry neither, so two tables keyed by
 * the datagram's addresses, identification and protocol tie them together: one holds the new
 * outbound identification, the other the client of an inbound datagram. ICMP errors are rewritten
 * twice, in their own header and in the packet they quote.
 */
#include "Helper/IPCListener/Win/UserSpaceNat/NatPacketTranslator.h"

#include "Helper/IPCListener/Win/UserSpaceNat/Fnv1a.h"

namespace {

constexpr std::size_t kInitialFragmentBuckets = 8;
// The 8-byte ICMP header and the shortest quoted IPv4 header, 20 bytes.
constexpr std::size_t kIcmpErrorMinBytes = 28;
constexpr std::size_t kQuotedPortBytes = 4;
// Type, code, checksum and identifier; the sequence number behind them is not read.
constexpr std::size_t kQuotedEchoBytes = 6;
constexpr std::size_t kTcpFlagsOffset = 13;
constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kEchoRequest = 8;

// Destination unreachable, source quench, time exceeded and parameter problem: the errors that
// quote the packet they are about. A redirect (5) quotes one too, but is not taken.
bool isIcmpError(std::uint8_t type) { return type == 3 || type == 4 || type == 11 || type == 12; }

// Reads the flags byte without a length check, so callers must first have made sure of a whole TCP
// header.
std::uint8_t tcpFlags(const Ipv4Packet& packet) {
    return packet.protocol() == Ipv4Packet::kTcp ? packet.transport()[kTcpFlagsOffset] : 0;
}

// A quoted packet inside an ICMP error: version 4 and a header of at least 20 bytes that fits what is quoted.
bool quotedHeaderFits(const std::uint8_t* quoted, std::size_t quotedLength) {
    if (quotedLength < Ipv4Packet::kMinHeaderBytes || (quoted[0] >> 4) != 4) return false;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
    const std::size_t header = static_cast<std::size_t>(quoted[0] & 0x0F) * 4;
    return header >= Ipv4Packet::kMinHeaderBytes && header <= quotedLength;
}

}  // namespace

std::size_t NatPacketTranslator::FragmentKeyHash::operator()(const FragmentKey& key) const noexcept {
    const std::uint64_t value = static_cast<std::uint64_t>(key.source) << 32 | key.destination;
    std::uint64_t hash = fnv1a(value, 8);
    // Shifted past the eight bits of the protocol, so that the two do not cancel each other out.
    hash ^= static_cast<std::uint64_t>(key.identification) << 8;
    hash ^= key.protocol;
    return static_cast<std::size_t>(hash);
}

NatPacketTranslator::NatPacketTranslator(NATManager& manager, std::uint32_t address, std::uint16_t inboundIpIdStart,
                                         std::uint16_t outboundIpIdStart)
    : natManager(&manager), publicAddress(address), inboundIpId(inboundIpIdStart), outboundIpId(outboundIpIdStart) {
    fragmentIds.max_load_factor(1.0f);
    fragmentIds.rehash(kInitialFragmentBuckets);
    inboundFragments.max_load_factor(1.0f);
    inboundFragments.rehash(kInitialFragmentBuckets);
}

// Called before an insert, so a table can reach kMaxFragmentEntries + 1 entries. Beyond the limit
// the expired ones go first; if that is not enough, the whole table is emptied. This bounds the
// memory at the cost of datagrams still under way, whose remaining fragments no longer find their
// entry.
template <typename Entry>
void NatPacketTranslator::makeRoom(FragmentTable<Entry>& table, std::int64_t now) {
    if (table.size() <= kMaxFragmentEntries) return;
    std::erase_if(table, [now](const auto& entry) { return now - entry.second.created > kFragmentLifetimeNs; });
    if (table.size() > kMaxFragmentEntries) table.clear();
}

NatPacketTranslator::Result NatPacketTranslator::translateOutbound(std::uint8_t* data, std::size_t length) {
    Ipv4Packet packet(data, length);
    // Malformed packets are refused: passed on, they would leave with the client's private address.
    if (!packet.wellFormed()) return Drop;
    // Copied before any rewriting: the source is about to be replaced, and these values are the
    // same in each fragment of a datagram, so they can key the fragment table.
    const std::uint32_t sourceAsReceived = packet.source();
    const std::uint16_t idAsReceived = packet.identification();
    const std::uint8_t protocol = packet.protocol();

    if (protocol != Ipv4Packet::kIcmp && protocol != Ipv4Packet::kTcp && protocol != Ipv4Packet::kUdp) {
        // GRE goes back untouched and meets the last drop rule; anything else is dropped here.
        return protocol == Ipv4Packet::kGre ? PassThrough : Drop;
    }
    // No port or echo identifier to translate here, so no mapping is asked for, and the first
    // fragment need not have come before.
    if (packet.fragmentOffset() != 0) {
        packet.setAddress(Ipv4Packet::kSourceOffset, publicAddress);
        assignOutboundIpId(packet, sourceAsReceived, idAsReceived);
        return Translated;
    }
    if (protocol == Ipv4Packet::kIcmp) {
        if (translateOutboundIcmp(packet) == Drop) return Drop;
    } else {
        const std::size_t minimum =
            protocol == Ipv4Packet::kTcp ? Ipv4Packet::kTcpHeaderBytes : Ipv4Packet::kUdpHeaderBytes;
        // The ports and the TCP flags are read next. A first fragment that does not hold the whole
        // header is dropped as well.
        if (packet.transportLength() < minimum) return Drop;
        const std::uint8_t* transport = packet.transport();
        const InternalEndpoint endpoint{sourceAsReceived, Ipv4Packet::read16(transport), protocol};
        const std::uint16_t natPort = natManager->getOrCreateMapping(
            endpoint, packet.destination(), Ipv4Packet::read16(transport + 2), tcpFlags(packet));
        // 0 means that no mapping was given.
        if (natPort == 0) return Drop;
        packet.setAddress(Ipv4Packet::kSourceOffset, publicAddress);
        // Offset 0 is the source port. A client's port 5000 mapped to 40000 leaves as 40000, and
        // the answers to 40000 are turned back to 5000 in translateInbound().
        packet.setPort(0, natPort);
    }
    assignOutboundIpId(packet, sourceAsReceived, idAsReceived);
    return Translated;
}

NatPacketTranslator::Result NatPacketTranslator::translateOutboundIcmp(Ipv4Packet& packet) {
    if (packet.transportLength() < Ipv4Packet::kIcmpHeaderBytes) return Drop;
    std::uint8_t* icmp = packet.transport();
    if (icmp[0] == kEchoRequest) {
        // The echo identifier takes the place of the port, for the mapping as for the rewriting.
        const InternalEndpoint endpoint{packet.source(), Ipv4Packet::read16(icmp + 4),
                                        static_cast<std::uint8_t>(Protocol::ICMP)};
        const std::uint16_t natId = natManager->getOrCreateMapping(endpoint, packet.destination(), 0, 0);
        if (natId == 0) return Drop;
        packet.setAddress(Ipv4Packet::kSourceOffset, publicAddress);
        // The ICMP checksum covers no IP address, so the identifier is the only change it has to
        // take in.
        Ipv4Packet::updateChecksum(icmp + 2, endpoint.port, natId);
        Ipv4Packet::write16(icmp + 4, natId);
        return Translated;
    }
    // The error's checksum is computed anew over the whole message, which a single fragment does
    // not hold.
    if (isIcmpError(icmp[0]) && !packet.moreFragments()) return translateOutboundIcmpError(packet);
    return Drop;
}

// A client reports on a packet it received, so the quote shows the translated form with the client
// as destination. Both the quote's destination and the error's source go back to the public side,
// so that the remote host recognises the packet it sent.
NatPacketTranslator::Result NatPacketTranslator::translateOutboundIcmpError(Ipv4Packet& packet) {
    const std::size_t icmpLength = packet.transportLength();
    if (icmpLength < kIcmpErrorMinBytes) return Drop;
    std::uint8_t* icmp = packet.transport();
    std::uint8_t* quotedData = icmp + Ipv4Packet::kIcmpHeaderBytes;
    const std::size_t quotedLength = icmpLength - Ipv4Packet::kIcmpHeaderBytes;
    if (!quotedHeaderFits(quotedData, quotedLength)) return Drop;
    Ipv4Packet quoted(quotedData, quotedLength);
    // Only the receiver of the quoted packet may report on it; otherwise one client could name
    // another client's mapping.
    if (quoted.destination() != packet.source()) return Drop;
    const std::uint8_t protocol = quoted.protocol();
    if (protocol != Ipv4Packet::kTcp && protocol != Ipv4Packet::kUdp) return Drop;
    if (quoted.fragmentOffset() != 0 || quotedLength - quoted.headerLength() < kQuotedPortBytes) return Drop;
    const InternalEndpoint endpoint{quoted.destination(), Ipv4Packet::read16(quoted.transport() + 2), protocol};
    const std::uint16_t natPort = natManager->lookupNatPort(endpoint);
    if (natPort == 0) return Drop;
    quoted.setAddress(Ipv4Packet::kDestinationOffset, publicAddress);
    quoted.setPort(2, natPort);
    packet.setAddress(Ipv4Packet::kSourceOffset, publicAddress);
    // After the edits to the quote, since the checksum at offset 2 covers them.
    Ipv4Packet::recomputeBlockChecksum(icmp, icmpLength, 2);
    return Translated;
}

void NatPacketTranslator::assignOutboundIpId(Ipv4Packet& packet, std::uint32_t sourceAsReceived,
                                             std::uint16_t idAsReceived) {
    // The identification serves reassembly only, and a packet that must not be fragmented needs
    // none. The others get a new one, because clients that now share one source address could use
    // the same value at the same time.
    if (packet.dontFragment()) return;
    if (!packet.isFragment()) {
        packet.setIdentification(outboundIpId.fetch_add(1));
        return;
    }
    const std::int64_t now = natManager->nowNs();
    // Whichever fragment comes first draws the number and the rest reuse it: three fragments with
    // identification 7 may all leave with 500, and the next datagram takes 501.
    const FragmentKey key{sourceAsReceived, packet.destination(), idAsReceived, packet.protocol()};
    auto found = fragmentIds.find(key);
    // The age counts from the first fragment seen and is not renewed. An expired entry is
    // replaced, as the client may be using the number for another datagram by now.
    if (found == fragmentIds.end() || now - found->second.created > kFragmentLifetimeNs) {
        makeRoom(fragmentIds, now);
        // makeRoom() may have erased what found pointed to, so the iterator is taken anew from the
        // insert.
        found = fragmentIds.insert_or_assign(key, FragmentIdEntry{outboundIpId.fetch_add(1), now}).first;
    }
    packet.setIdentification(found->second.newIdentification);
}

void NatPacketTranslator::dontFragmentStep(Ipv4Packet& packet) {
    const std::uint16_t identification = inboundIpId.fetch_add(1);
    // Once the flag is cleared the packet may be split on its way to the client, so it needs an
    // identification of its own. The counter moves on for the other packets too, which keep
    // theirs.
    if (packet.dontFragment()) packet.clearDontFragment(identification);
}

NatPacketTranslator::Result NatPacketTranslator::translateInbound(std::uint8_t* data, std::size_t length) {
    Ipv4Packet packet(data, length);
    if (!packet.wellFormed()) return Drop;
    if (packet.fragmentOffset() != 0) return translateInboundLaterFragment(packet);
    // Taken before the rewriting changes the destination and perhaps the identification: later
    // fragments arrive with the original values.
    const FragmentKey key{packet.source(), packet.destination(), packet.identification(), packet.protocol()};
    Result result = PassThrough;
    InternalEndpoint endpoint;
    if (packet.protocol() == Ipv4Packet::kIcmp) {
        result = translateInboundIcmp(packet);
    } else if (packet.protocol() == Ipv4Packet::kTcp || packet.protocol() == Ipv4Packet::kUdp) {
        const std::size_t minimum =
            packet.protocol() == Ipv4Packet::kTcp ? Ipv4Packet::kTcpHeaderBytes : Ipv4Packet::kUdpHeaderBytes;
        if (packet.transportLength() < minimum) return PassThrough;
        const InboundLookup lookup = natManager->refreshInbound(
            packet.protocol(), Ipv4Packet::read16(packet.transport() + 2), packet.source(), tcpFlags(packet));
        // Without a mapping the packet may be meant for the host itself, so it goes on. With one,
        // a sender that is not permitted is dropped.
        if (lookup.status == InboundLookup::NoMapping) return PassThrough;
        if (lookup.status == InboundLookup::NotPermitted) return Drop;
        packet.setAddress(Ipv4Packet::kDestinationOffset, lookup.endpoint.address);
        packet.setPort(2, lookup.endpoint.port);
        dontFragmentStep(packet);
        result = Translated;
    }
    // The destination is the client's address by now, which is what the later fragments need.
    if (result == Translated && packet.moreFragments()) rememberInboundFragment(key, packet.destination());
    return result;
}

void NatPacketTranslator::rememberInboundFragment(const FragmentKey& key, std::uint32_t clientAddress) {
    const std::int64_t now = natManager->nowNs();
    makeRoom(inboundFragments, now);
    inboundFragments.insert_or_assign(key, InboundFragmentEntry{clientAddress, now});
}

NatPacketTranslator::Result NatPacketTranslator::translateInboundLaterFragment(Ipv4Packet& packet) {
    const FragmentKey key{packet.source(), packet.destination(), packet.identification(), packet.protocol()};
    const auto found = inboundFragments.find(key);
    // A later fragment that overtakes its first one finds no entry and goes on untranslated.
    if (found == inboundFragments.end()) return PassThrough;
    if (natManager->nowNs() - found->second.created > kFragmentLifetimeNs) {
        inboundFragments.erase(found);
        return PassThrough;
    }
    packet.setAddress(Ipv4Packet::kDestinationOffset, found->second.clientAddress);
    return Translated;
}

NatPacketTranslator::Result NatPacketTranslator::translateInboundIcmp(Ipv4Packet& packet) {
    if (packet.transportLength() < Ipv4Packet::kIcmpHeaderBytes) return PassThrough;
    std::uint8_t* icmp = packet.transport();
    if (icmp[0] == kEchoReply) {
        const InboundLookup lookup = natManager->refreshInbound(static_cast<std::uint8_t>(Protocol::ICMP),
                                                                Ipv4Packet::read16(icmp + 4), packet.source(), 0);
        if (lookup.status == InboundLookup::NoMapping) return PassThrough;
        if (lookup.status == InboundLookup::NotPermitted) return Drop;
        packet.setAddress(Ipv4Packet::kDestinationOffset, lookup.endpoint.address);
        Ipv4Packet::updateChecksum(icmp + 2, Ipv4Packet::read16(icmp + 4), lookup.endpoint.port);
        Ipv4Packet::write16(icmp + 4, lookup.endpoint.port);
        dontFragmentStep(packet);
        return Translated;
    }
    if (isIcmpError(icmp[0])) return translateInboundIcmpError(packet);
    // Other types, echo requests to the public address among them, are left to the host.
    return PassThrough;
}

// The quote is a packet the NAT sent out, so its source is the public address and its source port
// or echo identifier is the mapped one. The client's own values are put back, so that its stack
// can match the error to a socket.
NatPacketTranslator::Result NatPacketTranslator::translateInboundIcmpError(Ipv4Packet& packet) {
    const std::size_t icmpLength = packet.transportLength();
    if (icmpLength < kIcmpErrorMinBytes) return PassThrough;
    std::uint8_t* icmp = packet.transport();
    std::uint8_t* quotedData = icmp + Ipv4Packet::kIcmpHeaderBytes;
    const std::size_t quotedLength = icmpLength - Ipv4Packet::kIcmpHeaderBytes;
    if (!quotedHeaderFits(quotedData, quotedLength)) return PassThrough;
    Ipv4Packet quoted(quotedData, quotedLength);
    if (quoted.source() != publicAddress || quoted.fragmentOffset() != 0) return PassThrough;
    const std::size_t quotedTransportLength = quotedLength - quoted.headerLength();
    std::uint8_t* quotedTransport = quoted.transport();
    const std::uint8_t protocol = quoted.protocol();
    std::uint16_t key = 0;
    if (protocol == Ipv4Packet::kIcmp) {
        if (quotedTransportLength < kQuotedEchoBytes || quotedTransport[0] != kEchoRequest) return PassThrough;
        key = Ipv4Packet::read16(quotedTransport + 4);
    } else if (protocol == Ipv4Packet::kTcp || protocol == Ipv4Packet::kUdp) {
        if (quotedTransportLength < kQuotedPortBytes) return PassThrough;
        key = Ipv4Packet::read16(quotedTransport);
    } else {
        return PassThrough;
    }
    // Asked with the quoted destination, not the error's sender, which may be a router in between
    // that the client never addressed.
    const InboundLookup lookup = natManager->lookupInbound(protocol, key, quoted.destination());
    if (lookup.status == InboundLookup::NoMapping) return PassThrough;
    if (lookup.status == InboundLookup::NotPermitted) return Drop;
    quoted.setAddress(Ipv4Packet::kSourceOffset, lookup.endpoint.address);
    if (protocol == Ipv4Packet::kIcmp) {
        // The quoted echo has a checksum of its own, which must follow the identifier before the
        // outer one is computed over both.
        Ipv4Packet::updateChecksum(quotedTransport + 2, key, lookup.endpoint.port);
        Ipv4Packet::write16(quotedTransport + 4, lookup.endpoint.port);
    } else {
        quoted.setPort(0, lookup.endpoint.port);
    }
    packet.setAddress(Ipv4Packet::kDestinationOffset, lookup.endpoint.address);
    Ipv4Packet::recomputeBlockChecksum(icmp, icmpLength, 2);
    dontFragmentStep(packet);
    return Translated;
}
