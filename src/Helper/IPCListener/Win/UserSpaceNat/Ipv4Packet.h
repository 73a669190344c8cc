#pragma once

#include <cstddef>
#include <cstdint>

// Reading and patching IPv4 packets in place: field access in network byte order, the well-formedness test
// every path starts with, and the checksums (RFC 1624 incremental updates, and a block's full recomputation).
// Nothing here reads outside [packet, packet + length).
class Ipv4Packet {
public:
    static constexpr std::size_t kMinHeaderBytes = 20;
    static constexpr std::size_t kTcpHeaderBytes = 20;
    static constexpr std::size_t kUdpHeaderBytes = 8;
    static constexpr std::size_t kIcmpHeaderBytes = 8;
    static constexpr std::uint8_t kIcmp = 1;
    static constexpr std::uint8_t kTcp = 6;
    static constexpr std::uint8_t kUdp = 17;
    static constexpr std::uint8_t kGre = 47;
    static constexpr std::size_t kSourceOffset = 12;
    static constexpr std::size_t kDestinationOffset = 16;

    Ipv4Packet(std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}

    // Version 4, header length 20..length, total length between header length and length.
    bool wellFormed() const;
    std::size_t headerLength() const { return static_cast<std::size_t>(data_[0] & 0x0F) * 4; }
    std::size_t totalLength() const { return read16(2); }
    std::uint8_t protocol() const { return data_[9]; }
    std::uint16_t identification() const { return read16(4); }
    bool dontFragment() const { return data_[6] & 0x40; }
    bool moreFragments() const { return data_[6] & 0x20; }
    std::uint16_t fragmentOffset() const { return read16(6) & 0x1FFF; }
    bool isFragment() const { return moreFragments() || fragmentOffset() != 0; }
    // Addresses as the header carries them (network byte order in memory).
    std::uint32_t source() const { return readAddress(kSourceOffset); }
    std::uint32_t destination() const { return readAddress(kDestinationOffset); }
    // The transport part within the total length: start and size.
    std::uint8_t* transport() const { return data_ + headerLength(); }
    std::size_t transportLength() const { return totalLength() - headerLength(); }

    std::uint16_t read16(std::size_t offset) const {
        return static_cast<std::uint16_t>(data_[offset] << 8 | data_[offset + 1]);
    }
    std::uint32_t readAddress(std::size_t offset) const;

    // Writes the address and updates the header checksum and, for a TCP/UDP packet that is not a later
    // fragment and whose checksum field is inside the packet, the transport checksum.
    void setAddress(std::size_t offset, std::uint32_t address);
    // Writes the TCP/UDP port at transportOffset (0 source, 2 destination) with the transport checksum.
    void setPort(std::size_t transportOffset, std::uint16_t port);
    void setIdentification(std::uint16_t identification);
    // Writes the identification and clears don't-fragment, with the header checksum.
    void clearDontFragment(std::uint16_t identification);

    std::uint8_t* data() const { return data_; }
    std::size_t length() const { return length_; }

    // One's-complement helpers over raw buffers, shared with the ICMP paths.
    static std::uint16_t read16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
    static void write16(std::uint8_t* at, std::uint16_t value) {
        at[0] = static_cast<std::uint8_t>(value >> 8);
        at[1] = static_cast<std::uint8_t>(value);
    }
    // RFC 1624: the checksum at checksumAt after a 16-bit word changed from oldWord to newWord.
    static void updateChecksum(std::uint8_t* checksumAt, std::uint16_t oldWord, std::uint16_t newWord);
    static std::uint32_t sum(const std::uint8_t* data, std::size_t length, std::uint32_t initial = 0);
    static std::uint16_t fold(std::uint32_t sum);
    // Zeroes the field at checksumOffset and stores the complement of the sum over the whole block.
    static void recomputeBlockChecksum(std::uint8_t* block, std::size_t length, std::size_t checksumOffset);
    // Where the TCP (16) or UDP (6) checksum lies in the transport header; 0 for other protocols.
    static std::size_t transportChecksumOffset(std::uint8_t protocol);
    // Updates a TCP/UDP checksum for one changed word; a UDP checksum of 0 (none) stays 0, a UDP result of 0
    // is written as 0xFFFF.
    static void updateTransportChecksum(std::uint8_t* checksumAt, std::uint8_t protocol, std::uint16_t oldWord,
                                        std::uint16_t newWord);

private:
    std::uint8_t* data_;
    std::size_t length_;
};
