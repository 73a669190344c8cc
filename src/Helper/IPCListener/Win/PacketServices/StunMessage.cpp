/*
 * Builds STUN Binding requests byte by byte, and recognises and reads the responses. The
 * transaction id written by buildStunBindingRequest is what isAnswerTo later compares, so the
 * request has to be kept until its answer is in. parseStunAttributes does not check the header
 * itself; isAnswerTo is the function that does. All numbers travel with the high byte first,
 * whatever the machine's own order.
 */
#include "Helper/IPCListener/Win/PacketServices/StunMessage.h"

#include <sodium.h>

#include <algorithm>

namespace StunMessage {
namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccessResponse = 0x0101;
constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kChangeRequest = 0x0003;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kOtherAddress = 0x802C;
constexpr std::uint8_t kChangeIpFlag = 0x04;
constexpr std::uint8_t kChangePortFlag = 0x02;
constexpr std::uint8_t kFamilyIpv4 = 0x01;
constexpr std::size_t kAttributeHeaderBytes = 4;
constexpr std::size_t kAddressValueBytes = 8;

std::uint16_t read16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

std::uint32_t read32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

void append16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void append32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    append16(out, static_cast<std::uint16_t>(value >> 16));
    append16(out, static_cast<std::uint16_t>(value));
}

// Takes the address with its first octet in the highest byte, as read32 delivers it.
std::string dotted(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace

std::vector<std::uint8_t> buildStunBindingRequest(bool changeIp, bool changePort) {
    // Once per process; the generator's own start-up is not safe from two threads at once.
    static const bool randomReady = sodium_init() >= 0;
    // An empty request can never be matched, because isAnswerTo turns down requests shorter than
    // the header.
    if (!randomReady) return {};
    const bool withChange = changeIp || changePort;
    std::vector<std::uint8_t> request;
    request.reserve(kHeaderBytes + (withChange ? 8 : 0));
    append16(request, kBindingRequest);
    // The length field leaves out the 20-byte header: CHANGE-REQUEST adds 4 bytes of attribute
    // header and 4 of value.
    append16(request, withChange ? 8 : 0);
    append32(request, kMagicCookie);
    // Makes room for bytes 8 to 19, which the random transaction id then fills; the attribute has
    // to be appended after this.
    request.resize(kHeaderBytes);
    randombytes_buf(request.data() + kTransactionIdOffset, kTransactionIdBytes);
    if (withChange) {
        append16(request, kChangeRequest);
        append16(request, 4);
        // The flags combine: address and port together give 0x04 | 0x02 = 0x06.
        append32(request, (changeIp ? kChangeIpFlag : 0) | (changePort ? kChangePortFlag : 0));
    }
    return request;
}

bool isAnswerTo(const std::vector<std::uint8_t>& request, const std::uint8_t* data, std::size_t size) {
    // Both sizes are checked first, because the reads below reach up to byte 19 of each buffer.
    if (size < kHeaderBytes || request.size() < kHeaderBytes) return false;
    if (read16(data) != kBindingSuccessResponse || read32(data + 4) != kMagicCookie) return false;
    return std::equal(data + kTransactionIdOffset, data + kTransactionIdOffset + kTransactionIdBytes,
                      request.begin() + kTransactionIdOffset);
}

void parseStunAttributes(const std::uint8_t* data, std::size_t size, std::string& mappedAddress,
                         StunEndpoint& otherAddress) {
    std::size_t offset = kHeaderBytes;
    // The condition guarantees that type and length can be read. Each round moves on by the header
    // and the padded value: a length of 5 gives 4 + 8 = 12 bytes. Padding may carry offset past
    // the end, which simply ends the loop.
    while (size >= offset + kAttributeHeaderBytes) {
        const std::uint16_t type = read16(data + offset);
        const std::size_t length = read16(data + offset + 2);
        const std::size_t valueOffset = offset + kAttributeHeaderBytes;
        // The loop condition keeps valueOffset within size, so the subtraction cannot wrap around.
        if (length > size - valueOffset) return;
        const std::uint8_t* value = data + valueOffset;
        if (type == kXorMappedAddress && length >= kAddressValueBytes) {
            // The port is XORed with the upper half of the cookie, 0x2112, and the address with
            // all of it. Port 4096 (0x1000) arrives as 0x3112, and 0x3112 ^ 0x2112 gives 0x1000
            // again.
            const std::uint16_t port = read16(value + 2) ^ static_cast<std::uint16_t>(kMagicCookie >> 16);
            mappedAddress = dotted(read32(value + 4) ^ kMagicCookie) + ":" + std::to_string(port);
        } else if (type == kOtherAddress && length >= kAddressValueBytes && value[1] == kFamilyIpv4) {
            // This attribute is sent in the clear, so unlike the mapped address it is taken
            // without XOR.
            otherAddress = {dotted(read32(value + 4)), read16(value + 2)};
        }
        // Values are padded to a multiple of four bytes.
        offset = valueOffset + ((length + 3) & ~std::size_t{3});
    }
}

}  // namespace StunMessage
