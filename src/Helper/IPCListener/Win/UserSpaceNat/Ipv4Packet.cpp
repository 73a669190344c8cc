/*
 * Checks an IPv4 packet and rewrites its addresses, ports, identification and flags in place. Each
 * setter reads the old 16-bit words, writes the new ones and corrects the checksums from the
 * difference, so the payload is never summed again. That works only if the packet has passed
 * wellFormed(), as the setters rely on its header length.
 */
#include "Helper/IPCListener/Win/UserSpaceNat/Ipv4Packet.h"

#include <cstring>

bool Ipv4Packet::wellFormed() const {
    // The length comes first, so that the version and header length are read only from bytes that
    // exist. Bytes after the packet's total length are accepted.
    if (length_ < kMinHeaderBytes || (data_[0] >> 4) != 4) return false;
    const std::size_t header = headerLength();
    if (header < kMinHeaderBytes || header > length_) return false;
    const std::size_t total = totalLength();
    return total >= header && total <= length_;
}

std::uint32_t Ipv4Packet::readAddress(std::size_t offset) const {
    std::uint32_t address;
    // The bytes are copied without swapping, so the address stays in network order, as setAddress
    // expects it. memcpy also copes with an unaligned offset.
    std::memcpy(&address, data_ + offset, sizeof(address));
    return address;
}

std::uint32_t Ipv4Packet::sum(const std::uint8_t* data, std::size_t length, std::uint32_t initial) {
    std::uint64_t total = initial;
    std::size_t i = 0;
    for (; i + 1 < length; i += 2) total += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    // An odd last byte counts as the high half of a word: 45 00 1C sums to 0x4500 + 0x1C00 =
    // 0x6100. Only the last piece of a chained sum may therefore have an odd length.
    if (i < length) total += static_cast<std::uint32_t>(data[i] << 8);
    while (total >> 32) total = (total & 0xFFFFFFFF) + (total >> 32);
    return static_cast<std::uint32_t>(total);
}

std::uint16_t Ipv4Packet::fold(std::uint32_t value) {
    while (value >> 16) value = (value & 0xFFFF) + (value >> 16);
    return static_cast<std::uint16_t>(value);
}

void Ipv4Packet::updateChecksum(std::uint8_t* checksumAt, std::uint16_t oldWord, std::uint16_t newWord) {
    const std::uint16_t old = read16(checksumAt);
    // One's complement arithmetic: with checksum 0xB1E6 and a word going from 0x0050 to 0x1F90,
    // 0x4E19 + 0xFFAF + 0x1F90 = 0x16D58, which folds to 0x6D59 and inverts to 0x92A6.
    const std::uint32_t total = static_cast<std::uint16_t>(~old) + static_cast<std::uint16_t>(~oldWord) + newWord;
    write16(checksumAt, static_cast<std::uint16_t>(~fold(total)));
}

void Ipv4Packet::updateTransportChecksum(std::uint8_t* checksumAt, std::uint8_t protocol, std::uint16_t oldWord,
                                         std::uint16_t newWord) {
    // Zero in a UDP checksum means the sender computed none, so it must stay zero. A computed zero
    // is written as 0xFFFF, its equal in one's complement.
    if (protocol == kUdp && read16(checksumAt) == 0) return;
    updateChecksum(checksumAt, oldWord, newWord);
    if (protocol == kUdp && read16(checksumAt) == 0) write16(checksumAt, 0xFFFF);
}

std::size_t Ipv4Packet::transportChecksumOffset(std::uint8_t protocol) {
    if (protocol == kTcp) return 16;
    if (protocol == kUdp) return 6;
    // Zero stands for a protocol whose checksum the setters leave alone.
    return 0;
}

void Ipv4Packet::recomputeBlockChecksum(std::uint8_t* block, std::size_t length, std::size_t checksumOffset) {
    // The old checksum must not count towards its own sum.
    write16(block + checksumOffset, 0);
    write16(block + checksumOffset, static_cast<std::uint16_t>(~fold(sum(block, length))));
}

void Ipv4Packet::setAddress(std::size_t offset, std::uint32_t address) {
    std::uint8_t* field = data_ + offset;
    const std::uint16_t oldHigh = read16(field);
    const std::uint16_t oldLow = read16(field + 2);
    std::memcpy(field, &address, sizeof(address));
    const std::uint16_t newHigh = read16(field);
    const std::uint16_t newLow = read16(field + 2);
    updateChecksum(data_ + 10, oldHigh, newHigh);
    updateChecksum(data_ + 10, oldLow, newLow);
    const std::size_t checksumOffset = transportChecksumOffset(protocol());
    // TCP and UDP checksums also cover the addresses, through the pudo-header. Later fragments
    // carry no transport header, so a correction there would corrupt payload.
    if (checksumOffset == 0 || fragmentOffset() != 0) return;
    const std::size_t header = headerLength();
    if (header + checksumOffset + 2 > length_) return;
    std::uint8_t* checksum = data_ + header + checksumOffset;
    updateTransportChecksum(checksum, protocol(), oldHigh, newHigh);
    updateTransportChecksum(checksum, protocol(), oldLow, newLow);
}

void Ipv4Packet::setPort(std::size_t transportOffset, std::uint16_t port) {
    std::uint8_t* transportStart = transport();
    const std::uint16_t oldPort = read16(transportStart + transportOffset);
    // The write has no bounds check: the caller must make sure that the port field lies within the
    // packet and that this is not a later fragment.
    write16(transportStart + transportOffset, port);
    const std::size_t checksumOffset = transportChecksumOffset(protocol());
    if (checksumOffset == 0 || headerLength() + checksumOffset + 2 > length_) return;
    updateTransportChecksum(transportStart + checksumOffset, protocol(), oldPort, port);
}

void Ipv4Packet::setIdentification(std::uint16_t identification) {
    const std::uint16_t old = read16(4);
    write16(data_ + 4, identification);
    updateChecksum(data_ + 10, old, identification);
}

void Ipv4Packet::clearDontFragment(std::uint16_t identification) {
    // Once the packet may be fragmented, its identification is what ties the fragments together,
    // so it gets the caller's value.
    setIdentification(identification);
    const std::uint16_t oldFlags = read16(6);
    // Only the don't-fragment bit is cleared; the more-fragments bit and the fragment offset share
    // this word and are kept.
    const auto newFlags = static_cast<std::uint16_t>(oldFlags & ~0x4000);
    write16(data_ + 6, newFlags);
    updateChecksum(data_ + 10, oldFlags, newFlags);
}
