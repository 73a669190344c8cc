/*
 * These tests fix the text form of an endpoint route record and the point at which a malformed one
 * is turned away. Parsing is checked against a table of good and bad texts, writing by a round
 * trip through the same parser. The last test hands broken records straight to install and remove,
 * which have to answer kIncomplete by themselves.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Platform/EndpointRouteRecord.h"

namespace {

struct RecordTextCase {
    std::string text;
    std::optional<EndpointRouteRecord> record;
};

TEST(EndpointRouteRecordTest, ReadsOnlyWellFormedRecordTexts) {
    // The last field is hexadecimal, with or without 0x: 00000000000000ff gives 255. Zero, a sign,
    // trailing characters and a 17-digit number, too large for 64 bits, give no record. The text
    // carries no prefix length, so a record read from it has 32.
    const RecordTextCase cases[] = {
        {"10.0.0.1 192.168.1.1 0000000000000002", EndpointRouteRecord{"10.0.0.1", 32, "192.168.1.1", 2}},
        {"  10.0.0.1\t0.0.0.0  00000000000000ff ", EndpointRouteRecord{"10.0.0.1", 32, "0.0.0.0", 255}},
        {"10.0.0.1 192.168.1.1 0x2", EndpointRouteRecord{"10.0.0.1", 32, "192.168.1.1", 2}},
        {"10.0.0.1 192.168.1.1 0000000000000000", std::nullopt},
        {"10.0.0.1 192.168.1.1", std::nullopt},
        {"10.0.0.1 192.168.1.1 0000000000000002 extra", std::nullopt},
        {"10.0.0.1 192.168.1.1 10000000000000000", std::nullopt},
        {"10.0.0.1 192.168.1.1 0000000000000002g", std::nullopt},
        {"10.0.0.1 192.168.1.1 -2", std::nullopt},
        {"10.0.0.01 192.168.1.1 0000000000000002", std::nullopt},
        {"10.0.0.1 fe80::1 0000000000000002", std::nullopt},
        {"host.example 192.168.1.1 0000000000000002", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(EndpointRouteRecord::fromRecordText(testCase.text), testCase.record);
    }
}

TEST(EndpointRouteRecordTest, WrittenTextReadsBackAndDescribes) {
    const EndpointRouteRecord record{"203.0.113.7", 32, "10.250.1.1", 0x1a};
    EXPECT_EQ(record.toRecordText(), "203.0.113.7 10.250.1.1 000000000000001a");
    EXPECT_EQ(EndpointRouteRecord::fromRecordText(record.toRecordText()), record);
    EXPECT_EQ(record.describe(), "203.0.113.7/32 via 10.250.1.1 on interface 0x000000000000001a");
}

TEST(EndpointRouteRecordTest, IncompleteRecordsAreRefusedBeforeTheRouteTable) {
    // Each entry breaks one field only: interface 0, prefix 33, an address of three parts, an
    // empty gateway, and an interface number one past the 32-bit range.
    const EndpointRouteRecord incomplete[] = {
        {"10.0.0.1", 32, "0.0.0.0", 0},
        {"10.0.0.1", 33, "0.0.0.0", 2},
        {"10.0.0", 32, "0.0.0.0", 2},
        {"10.0.0.1", 32, "", 2},
        {"10.0.0.1", 32, "0.0.0.0", 0x100000000ull},
    };
    for (const auto& record : incomplete) {
        SCOPED_TRACE(record.describe());
        EXPECT_EQ(record.install(1), EndpointRouteRecord::kIncomplete);
        EXPECT_EQ(record.remove(), EndpointRouteRecord::kIncomplete);
    }
}

}  // namespace
