/*
 * Checks the building, parsing and matching of STUN messages on byte arrays alone, without
 * sockets. The sample response is the common base: its first 20 bytes serve as the header of
 * messages joined from single attributes, and its transaction id is written into a request to make
 * the two match. Most negative cases change one detail of otherwise good input, so a failure
 * points to the rule that was lost.
 */
#include <gtest/gtest.h>

#include <set>

#include "Helper/IPCListener/Win/PacketServices/StunMessage.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The IPv4 sample response of RFC 5769: SOFTWARE (11 bytes, padded), XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY,
// FINGERPRINT.
const Bytes kSampleResponse{0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                            0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
                            0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                            0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99,
                            0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b,
                            0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// Port and address are stored XORed with the magic cookie 0x2112a442. For the port, 0xa147 ^
// 0x2112 = 0x8055 = 32853; for the address, e1 12 a6 43 becomes c0 00 02 01, which is 192.0.2.1.
const Bytes kXorMappedAddress{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
// OTHER-ADDRESS 198.51.100.3:3479.
const Bytes kOtherAddress{0x80, 0x2c, 0x00, 0x08, 0x00, 0x01, 0x0d, 0x97, 198, 51, 100, 3};

// The length field keeps the sample's value, 0x003c or 60, whatever is joined on behind it. In
// these cases the real end of the message is the byte count handed to the parser.
Bytes header() { return Bytes(kSampleResponse.begin(), kSampleResponse.begin() + 20); }

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct Parsed {
    std::string mapped;
    StunEndpoint other{"", 0};
};

// Both outputs start out empty, so an attribute the parser did not accept shows as an empty
// string.
Parsed parse(const Bytes& bytes) {
    Parsed parsed;
    StunMessage::parseStunAttributes(bytes.data(), bytes.size(), parsed.mapped, parsed.other);
    return parsed;
}

TEST(StunMessageTest, BindingRequestsCarryTheChangeFlagsAndAFreshTransactionId) {
    struct Case {
        bool changeIp;
        bool changePort;
        std::size_t size;
        std::uint8_t flags;
    };
    std::set<Bytes> transactionIds;
    // Without flags the request is the bare 20-byte header; any flag adds one attribute of 8
    // bytes. The two flags combine by bits: 0x04 | 0x02 = 0x06.
    for (const Case& c : {Case{false, false, 20, 0}, Case{true, false, 28, 0x04}, Case{false, true, 28, 0x02},
                          Case{true, true, 28, 0x06}}) {
        SCOPED_TRACE(std::to_string(c.changeIp) + std::to_string(c.changePort));
        const Bytes request = StunMessage::buildStunBindingRequest(c.changeIp, c.changePort);
        ASSERT_EQ(request.size(), c.size);
        // The length field counts what follows the header: 28 - 20 = 8 with the attribute,
        // otherwise 0.
        EXPECT_EQ(Bytes(request.begin(), request.begin() + 8),
                  (Bytes{0x00, 0x01, 0x00, static_cast<std::uint8_t>(c.size - 20), 0x21, 0x12, 0xa4, 0x42}));
        if (c.size == 28) {
            EXPECT_EQ(Bytes(request.begin() + 20, request.end()), (Bytes{0x00, 0x03, 0x00, 0x04, 0, 0, 0, c.flags}));
        }
        // Bytes 8 to 19 are the transaction id. The set drops duplicates, so it reaches four
        // entries only if all four requests differ.
        transactionIds.insert(Bytes(request.begin() + 8, request.begin() + 20));
    }
    EXPECT_EQ(transactionIds.size(), 4u);
}

TEST(StunMessageTest, SampleResponseGivesTheMappedAddressAfterAPaddedAttribute) {
    // The first attribute is 11 bytes long and padded to 12. A parser that moved on by 11 would
    // read the next type one byte too early and miss the address.
    EXPECT_EQ(parse(kSampleResponse).mapped, "192.0.2.1:32853");
}

TEST(StunMessageTest, AttributesAreReadAsFarAsTheyFit) {
    // A 10-byte attribute is padded to 12 before the next one starts.
    const Bytes tenBytes{0x80, 0x22, 0x00, 0x0a, 't', 'e', 'n', ' ', 'b', 'y', 't', 'e', 's', '!', 0, 0};
    // The attribute claims 0x40 = 64 bytes, more than is left in the message. Reading has to stop
    // there, even though a good address follows.
    const Bytes pastTheEnd{0x80, 0x22, 0x00, 0x40, 0, 0, 0, 0};
    // The same bytes as kOtherAddress except for the family, 2 instead of 1, so the family alone
    // has to rule it out.
    const Bytes ipv6Other{0x80, 0x2c, 0x00, 0x08, 0x00, 0x02, 0x0d, 0x97, 198, 51, 100, 3};
    struct Case {
        const char* name;
        Bytes message;
        std::string mapped;
        std::string otherHost;
    };
    const Case cases[] = {
        {"after ten bytes", joined({header(), tenBytes, kXorMappedAddress, kOtherAddress}), "192.0.2.1:32853",
         "198.51.100.3"},
        {"length past the end stops reading", joined({header(), pastTheEnd, kXorMappedAddress}), "", ""},
        {"cut inside the value", joined({header(), Bytes(kXorMappedAddress.begin(), kXorMappedAddress.end() - 1)}), "",
         ""},
        {"header alone", header(), "", ""},
        {"other address only for IPv4", joined({header(), ipv6Other}), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed parsed = parse(c.message);
        EXPECT_EQ(parsed.mapped, c.mapped);
        EXPECT_EQ(parsed.other.host, c.otherHost);
        if (!c.otherHost.empty()) {
            EXPECT_EQ(parsed.other.port, 3479);
        }
    }
}

TEST(StunMessageTest, OnlyASuccessAnswerWithTheRequestsTransactionIdMatches) {
    Bytes request = StunMessage::buildStunBindingRequest(false, false);
    // The sample's transaction id replaces the random one, which turns the sample into a valid
    // answer to this request.
    std::copy(kSampleResponse.begin() + 8, kSampleResponse.begin() + 20, request.begin() + 8);
    EXPECT_TRUE(StunMessage::isAnswerTo(request, kSampleResponse.data(), kSampleResponse.size()));
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint8_t value;
    };
    // Each case overwrites one byte of a matching answer. Offsets 8 and 19 are the two ends of the
    // transaction id, so a comparison that is one byte short at either end is noticed.
    for (const Case& c : {Case{"error response", 1, 0x11}, Case{"request", 0, 0x00}, Case{"magic cookie", 4, 0x22},
                          Case{"first id byte", 8, 0x00}, Case{"last id byte", 19, 0x00}}) {
        SCOPED_TRACE(c.name);
        Bytes answer = kSampleResponse;
        answer[c.offset] = c.value;
        EXPECT_FALSE(StunMessage::isAnswerTo(request, answer.data(), answer.size()));
    }
    // One byte less than a full header has to be refused, although all bytes present are right.
    EXPECT_FALSE(StunMessage::isAnswerTo(request, kSampleResponse.data(), 19));
}

}  // namespace
