/*
 * Checks the rules for lines a client may put into a UAPI set, and the bookkeeping of which peers
 * exist afterwards. One function judges a single line together with whether the caller is root,
 * and an empty answer means the line passes. Two others work on peer keys: one predicts the set of
 * peers after a list of lines, the other collects it from the text of a get reply.
 */
#include <gtest/gtest.h>

#include "Helper/IPCListener/Win/WireGuardProcess/UapiSetLines.h"

namespace {

// Sixty-four hex digits, the length and alphabet a key value must have; the cases below shorten it
// or swap in a "g" to break one rule at a time.
const std::string kKey(64, 'a');

TEST(UapiSetLinesTest, EveryKeyOfASetPassesWithAValueOfItsOwnForm) {
    struct Case {
        std::string line;
        bool rootCaller;
        bool passes;
    };
    // The port is judged as a number, so "0053" is refused to a member just like "53", while 0
    // stays open to everyone. Root widens the range of keys and ports but not the form of a value:
    // fwmark ends at 4294967295, the largest 32-bit number, for root too. A line holding a line
    // break must fail, since "endpoint=...\nstun=1" would otherwise carry a second operation past
    // a check made per line.
    const Case cases[] = {
        // What the program sends.
        {"private_key=" + kKey, false, true},
        {"listen_port=33535", false, true},
        {"listen_port=0", false, true},
        {"replace_peers=true", false, true},
        {"public_key=" + std::string(64, 'F'), false, true},
        {"preshared_key=" + kKey, false, true},
        {"endpoint=192.0.2.7:51820", false, true},
        {"endpoint=[2001:db8::1]:51820", false, true},
        {"allowed_ip=10.99.0.2/32", false, true},
        {"persistent_keepalive_interval=25", false, true},
        {"persistent_keepalive_interval=0", false, true},
        // The rest of a UAPI set.
        {"replace_allowed_ips=true", false, true},
        {"update_only=true", false, true},
        {"remove=true", false, true},
        {"protocol_version=1", false, true},
        // Root's alone.
        {"listen_port=53", false, false},
        {"listen_port=0053", false, false},
        {"listen_port=53", true, true},
        {"fwmark=0", false, false},
        {"fwmark=4294967295", true, true},
        {"fwmark=4294967296", true, false},
        // Values of the wrong form, other operations and keys, and characters that are not plain text.
        {"private_key=" + kKey.substr(1), false, false},
        {"private_key=" + std::string(63, 'a') + "g", false, false},
        {"listen_port=65536", false, false},
        {"listen_port=-1", false, false},
        {"listen_port=", false, false},
        {"replace_peers=false", false, false},
        {"persistent_keepalive_interval=65536", false, false},
        {"endpoint=", false, false},
        {"endpoint=192.0.2.7 :51820", false, false},
        {"allowed_ip=" + std::string(300, '1'), false, false},
        {"protocol_version=2", false, false},
        {"set=1", true, false},
        {"get=1", true, false},
        {"stun=1", true, false},
        {"timeout_ms=60000", true, false},
        {"errno=0", true, false},
        {"listen_port", true, false},
        {"", true, false},
        {"listen_port=51820\r", true, false},
        {"endpoint=192.0.2.7:51820\nstun=1", true, false},
        {"endpoint=h\xc3\xa9:1", true, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.line + (testCase.rootCaller ? " from root" : " from a member"));
        EXPECT_EQ(uapiSetLineProblem(testCase.line, testCase.rootCaller).empty(), testCase.passes);
    }
}

TEST(UapiSetLinesTest, PeersAfterASetFollowReplaceAndRemove) {
    const std::set<std::string> current{"a", "b"};
    // Lines that describe a peer, such as allowed_ip, leave the set of keys alone.
    EXPECT_EQ(peersAfterSet(current, {"public_key=c", "allowed_ip=10.0.0.3/32"}),
              std::set<std::string>({"a", "b", "c"}));
    EXPECT_EQ(peersAfterSet(current, {"replace_peers=true", "public_key=c"}), std::set<std::string>({"c"}));
    // A remove applies to the public_key line before it: a goes, then d joins b.
    EXPECT_EQ(peersAfterSet(current, {"public_key=a", "remove=true", "public_key=d"}),
              std::set<std::string>({"b", "d"}));
    EXPECT_EQ(peersAfterSet(current, {"public_key=b", "update_only=true"}), current);
}

TEST(UapiSetLinesTest, PeerKeysOfAGetReply) {
    // The interface's own private_key and the closing errno line must not be taken for peers.
    EXPECT_EQ(uapiPeerKeys("private_key=" + kKey +
                           "\nlisten_port=1\npublic_key=a\nallowed_ip=10.0.0.1/32\n"
                           "public_key=b\nerrno=0\n\n"),
              std::set<std::string>({"a", "b"}));
    EXPECT_TRUE(uapiPeerKeys("").empty());
}

}  // namespace
