/*
 * Checks how UapiConfig turns the key=value lines of WireGuard's UAPI into a configuration, how
 * two configurations compare, and which set commands lead from one to the other. While parsing, a
 * public_key line chooses the peer that the peer lines after it belong to. The comparison and diff
 * tests build their configurations with the same parser, so a fault there can show up in them too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helper/IPCListener/Common/UapiConfig.h"

namespace {

using Lines = std::vector<std::string>;

// 64 hex digits stand for the 32 bytes of a WireGuard key.
const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');
const std::string kKeyC(64, 'c');
const std::string kZeroKey(64, '0');

// For lines that are expected to parse. A failure is recorded but does not end the test, which
// goes on with whatever had been built by then.
UapiConfig parsed(const Lines& lines) {
    const UapiParseResult result = UapiConfig::parse(lines);
    EXPECT_TRUE(result.succeeded) << result.parseError;
    return result.config;
}

struct ParseCase {
    const char* name;
    Lines lines;
    bool succeeded;
    std::string parseError;
};

TEST(UapiConfigParseTest, AcceptsAndRejectsLinesAsTheUapiDoes) {
    // Errors about a whole line quote it trimmed, while errors about a number quote only the
    // value. A key that is neither an interface key nor public_key needs a peer before it, even if
    // unknown: errno=0 is refused at the start, but protocol_version=1 after a public_key is
    // passed over.
    const ParseCase cases[] = {
        {"empty", {}, true, ""},
        {"blank lines are skipped", {"", "   ", "\t\r\n", "listen_port=1"}, true, ""},
        {"no equals sign", {"listen_port 51820"}, false, "Missing '=' delimiter in command: listen_port 51820"},
        {"trimmed line in the message", {"  garbage\r"}, false, "Missing '=' delimiter in command: garbage"},
        {"listen port not a number", {"listen_port=abc"}, false, "Invalid listen_port value: abc"},
        {"listen port out of range", {"listen_port=99999999999"}, false, "Invalid listen_port value: 99999999999"},
        {"fwmark not a number", {"fwmark=x1"}, false, "Invalid fwmark value: x1"},
        {"keepalive not a number",
         {"public_key=" + kKeyA, "persistent_keepalive_interval=soon"},
         false,
         "Invalid persistent_keepalive_interval value: soon"},
        {"peer key before any peer",
         {"endpoint=127.0.0.1:51820"},
         false,
         "Encountered peer-specific command before public_key: endpoint=127.0.0.1:51820"},
        {"unknown interface-level key before any peer",
         {"errno=0"},
         false,
         "Encountered peer-specific command before public_key: errno=0"},
        {"ignored keys",
         {"replace_peers=true", "public_key=" + kKeyA, "update_only=true", "protocol_version=1", "remove=false",
          "rx_bytes=12"},
         true,
         ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const UapiParseResult result = UapiConfig::parse(testCase.lines);
        EXPECT_EQ(result.succeeded, testCase.succeeded);
        EXPECT_EQ(result.parseError, testCase.parseError);
    }
}

TEST(UapiConfigParseTest, ZeroValuesAndAllZeroKeysMeanAbsent) {
    // A zero is stored as no value at all, so later code need not tell "set to zero" from "never
    // set".
    const UapiConfig config = parsed({"listen_port=51820", "private_key=" + kZeroKey, "fwmark=0", "public_key=" + kKeyA,
                                      "preshared_key=" + kZeroKey, "persistent_keepalive_interval=0", "endpoint="});
    EXPECT_EQ(config.listenPort, 51820);
    EXPECT_FALSE(config.privateKey);
    EXPECT_FALSE(config.fwmark);
    const UapiPeer& peer = config.peers.at(kKeyA);
    EXPECT_FALSE(peer.presharedKey);
    EXPECT_FALSE(peer.persistentKeepalive);
    EXPECT_FALSE(peer.endpoint);
}

TEST(UapiConfigParseTest, NumbersAreReadUpToTheFirstNonDigit) {
    // Leading blanks are skipped and reading stops at the first non-digit, so 12ab gives 12 and
    // 25s gives 25. At least one digit has to come first: abc and x1 are errors in the table
    // above.
    const UapiConfig config =
        parsed({"listen_port=12ab", "fwmark= 7", "public_key=" + kKeyA, "persistent_keepalive_interval=25s"});
    EXPECT_EQ(config.listenPort, 12);
    EXPECT_EQ(config.fwmark, 7u);
    EXPECT_EQ(config.peers.at(kKeyA).persistentKeepalive, 25);
}

TEST(UapiConfigParseTest, RepeatedPublicKeyStartsThePeerAfresh) {
    // Key A comes up twice. Its second public_key line drops the first address and the endpoint,
    // while peer B in between keeps what it has.
    const UapiConfig config =
        parsed({"public_key=" + kKeyA, "allowed_ip=10.0.0.1/32", "endpoint=127.0.0.1:1", "public_key=" + kKeyB,
                "allowed_ip=10.0.0.2/32", "public_key=" + kKeyA, "allowed_ip=10.0.0.3/32"});
    ASSERT_EQ(config.peers.size(), 2u);
    EXPECT_EQ(config.peers.at(kKeyA).allowedIps, Lines({"10.0.0.3/32"}));
    EXPECT_FALSE(config.peers.at(kKeyA).endpoint);
    EXPECT_EQ(config.peers.at(kKeyB).allowedIps, Lines({"10.0.0.2/32"}));
}

TEST(UapiConfigParseTest, ReplaceAllowedIpsEmptiesTheListAndInterfaceKeysMayFollowPeers) {
    const UapiConfig config = parsed({"public_key=" + kKeyA, "allowed_ip=10.0.0.1/32", "replace_allowed_ips=true",
                                      "allowed_ip=10.0.0.2/32", "listen_port=4000", "private_key=" + kKeyC});
    EXPECT_EQ(config.peers.at(kKeyA).allowedIps, Lines({"10.0.0.2/32"}));
    EXPECT_EQ(config.listenPort, 4000);
    EXPECT_EQ(config.privateKey, kKeyC);
}

TEST(UapiConfigParseTest, KeepsWhatWasBuiltBeforeTheRejectedLine) {
    // Parsing ends at the first bad line, so the port before it is kept and the fwmark after it is
    // never read. Callers must look at succeeded before using the config.
    const UapiParseResult result = UapiConfig::parse({"listen_port=5", "bogus", "fwmark=3"});
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.config.listenPort, 5);
    EXPECT_FALSE(result.config.fwmark);
}

TEST(UapiConfigEqualityTest, ComparesEveryFieldAndAllowedIpOrder) {
    const Lines base = {"listen_port=1", "public_key=" + kKeyA, "allowed_ip=10.0.0.1/32", "allowed_ip=10.0.0.2/32"};
    EXPECT_EQ(parsed(base), parsed(base));
    // Writing out a zero fwmark or keep-alive equals leaving it out, because the parser stores
    // neither.
    EXPECT_EQ(parsed(base), parsed({"listen_port=1", "fwmark=0", "public_key=" + kKeyA, "allowed_ip=10.0.0.1/32",
                                    "allowed_ip=10.0.0.2/32", "persistent_keepalive_interval=0"}));
    // The same two addresses in another order make a different configuration, so the diff below
    // has to send the list again.
    EXPECT_NE(parsed(base),
              parsed({"listen_port=1", "public_key=" + kKeyA, "allowed_ip=10.0.0.2/32", "allowed_ip=10.0.0.1/32"}));
    EXPECT_NE(parsed(base),
              parsed({"listen_port=2", "public_key=" + kKeyA, "allowed_ip=10.0.0.1/32", "allowed_ip=10.0.0.2/32"}));
    EXPECT_NE(parsed(base), parsed({"listen_port=1"}));
}

struct DiffCase {
    const char* name;
    Lines current;
    Lines wanted;
    // Each inner list is one set command, in the order it has to be sent. No batches means that
    // nothing needs to be sent.
    std::vector<Lines> batches;
};

// A known peer gets update_only=true and only the lines that changed; a new one gets its full
// settings without that line. A dropped value is written as its zero form. A changed list of
// allowed addresses is sent whole after replace_allowed_ips=true, since single entries are not
// moved.
TEST(UapiConfigDiffTest, ProducesTheSmallestBatches) {
    const std::string peerA = "public_key=" + kKeyA;
    const std::string peerB = "public_key=" + kKeyB;
    // Two cases depend on the keep-alive. A peer getting its first endpoint is removed and added
    // again within one batch, so its allowed addresses must be repeated or they would be lost. A
    // peer whose endpoint moves stays, but its interval goes to 0 and back to 7.
    const DiffCase cases[] = {
        {"equal configurations",
         {"listen_port=1", peerA, "allowed_ip=10.0.0.1/32"},
         {"listen_port=1", peerA, "allowed_ip=10.0.0.1/32"},
         {}},
        {"new port and peer from nothing",
         {},
         {"listen_port=51820", peerA, "endpoint=127.0.0.1:4000", "persistent_keepalive_interval=25",
          "preshared_key=" + kKeyC, "allowed_ip=10.0.0.1/32", "allowed_ip=10.0.1.0/24"},
         {{"set=1", "listen_port=51820"},
          {"set=1", peerA, "preshared_key=" + kKeyC, "endpoint=127.0.0.1:4000", "persistent_keepalive_interval=25",
           "allowed_ip=10.0.0.1/32", "allowed_ip=10.0.1.0/24"}}},
        {"interface keys removed",
         {"private_key=" + kKeyC, "listen_port=5", "fwmark=9"},
         {},
         {{"set=1", "private_key=" + kZeroKey, "listen_port=0", "fwmark=0"}}},
        {"keepalive dropped",
         {peerA, "persistent_keepalive_interval=25"},
         {peerA},
         {{"set=1", peerA, "update_only=true", "persistent_keepalive_interval=0"}}},
        {"preshared key dropped",
         {peerA, "preshared_key=" + kKeyC},
         {peerA},
         {{"set=1", peerA, "update_only=true", "preshared_key=" + kZeroKey}}},
        {"endpoint changed",
         {peerA, "endpoint=127.0.0.1:1"},
         {peerA, "endpoint=127.0.0.1:2"},
         {{"set=1", peerA, "update_only=true", "endpoint=127.0.0.1:2"}}},
        {"endpoint dropped cannot be expressed", {peerA, "endpoint=127.0.0.1:1"}, {peerA}, {}},
        {"first endpoint of a peer with a keep-alive: the peer made anew",
         {peerA, "persistent_keepalive_interval=7", "allowed_ip=10.0.0.1/32"},
         {peerA, "preshared_key=" + kKeyC, "endpoint=127.0.0.1:2", "persistent_keepalive_interval=7",
          "allowed_ip=10.0.0.1/32"},
         {{"set=1", peerA, "remove=true", peerA, "preshared_key=" + kKeyC, "endpoint=127.0.0.1:2",
           "persistent_keepalive_interval=7", "allowed_ip=10.0.0.1/32"}}},
        {"moved endpoint of a peer with a keep-alive: the keep-alive turned off and on",
         {peerA, "endpoint=127.0.0.1:1", "persistent_keepalive_interval=7"},
         {peerA, "endpoint=127.0.0.1:2", "persistent_keepalive_interval=7"},
         {{"set=1", peerA, "update_only=true", "endpoint=127.0.0.1:2", "persistent_keepalive_interval=0",
           "persistent_keepalive_interval=7"}}},
        {"allowed IPs reordered",
         {peerA, "allowed_ip=10.0.0.1/32", "allowed_ip=10.0.0.2/32"},
         {peerA, "allowed_ip=10.0.0.2/32", "allowed_ip=10.0.0.1/32"},
         {{"set=1", peerA, "update_only=true", "replace_allowed_ips=true", "allowed_ip=10.0.0.2/32",
           "allowed_ip=10.0.0.1/32"}}},
        {"one of two peers removed",
         {peerA, "allowed_ip=10.0.0.1/32", peerB, "allowed_ip=10.0.0.2/32"},
         {peerB, "allowed_ip=10.0.0.2/32"},
         {{"set=1", peerA, "remove=true"}}},
        {"interface batch, removals, then peers in key order",
         {"listen_port=1", peerB},
         {"listen_port=2", peerA},
         {{"set=1", "listen_port=2"}, {"set=1", peerB, "remove=true"}, {"set=1", peerA}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The current state comes first and the wanted one second; swapped, the commands would
        // lead the wrong way.
        const UapiSetBatches result = UapiConfig::diffToSetBatch(parsed(testCase.current), parsed(testCase.wanted));
        EXPECT_EQ(result.batches, testCase.batches);
        // hasChanges tells whether there is something to send, not whether the two sides are
        // equal: a dropped endpoint makes them differ, yet no command can express it and the
        // result is false.
        EXPECT_EQ(result.hasChanges, !testCase.batches.empty());
    }
}

}  // namespace
