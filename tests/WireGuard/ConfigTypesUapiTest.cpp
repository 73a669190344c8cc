/*
 * Checks both directions of the UAPI text: toUapiString turns a TunnelConfig into key=value lines,
 * and parseUapiConfig reads such lines back into a record. The tests fix the order of the written
 * lines, which fields are left out, and how the parser treats unknown keys, misplaced peer keys,
 * odd line ends and bad numbers. Endpoints are literal addresses or absent, so no test depends on
 * a name lookup. joinLines connects the two directions by ending each line with a newline.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "TestKeys.h"
#include "WireGuard/ConfigTypes.h"

namespace ConfigTypes {
namespace {

using Lines = std::vector<std::string>;

// The hex forms of kPrivateKey and kPeerKey: 64 digits for 32 bytes, so a run of '1' stands for
// bytes of 0x11.
const std::string kPrivateKeyHex(64, '1');
const std::string kPeerKeyHex(64, '2');

// std::string's own repeat constructor takes one character, but a byte such as 0xAB needs the
// two-digit piece "ab".
std::string repeated(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

// Even an empty record writes its three interface lines. Address, DNS servers and MTU have no line
// in this text, and a listen port of -1 is written as it stands.
TEST(ConfigTypesUapiTest, RecordWithoutPeersGivesThreeLines) {
    TunnelConfig config;
    EXPECT_EQ(config.toUapiString(), (Lines{"private_key=", "listen_port=0", "replace_peers=true"}));
    config.interface.privateKey = kPrivateKey;
    config.interface.listenPort = -1;
    config.interface.address = "10.0.0.1/24";
    config.interface.dns = {"1.1.1.1"};
    config.interface.mtu = 1280;
    EXPECT_EQ(config.toUapiString(), (Lines{"private_key=" + kPrivateKeyHex, "listen_port=-1", "replace_peers=true"}));
}

// Three peers cover the optional lines: one with most fields set, one without keepalive or
// preshared key, and one whose endpoint has no port. Each public_key line opens a peer, so the
// lines that follow it belong to that peer.
TEST(ConfigTypesUapiTest, PeerLinesFollowInTheirOrder) {
    TunnelConfig config;
    config.interface.privateKey = kPrivateKey;
    config.interface.listenPort = 51820;
    PeerConfig peer;
    peer.publicKey = kPeerKey;
    peer.endpoint = "192.0.2.1:51820";
    peer.allowedIps = {"10.0.0.2/32", "fd00::2/128"};
    peer.presharedKey = KeyBytes(32, 0xAB);
    // The peer's private key and its received byte count are set only to show that neither reaches
    // the text.
    peer.privateKey = kPrivateKey;
    peer.rxBytes = 5;
    config.peers.push_back(peer);
    PeerConfig bare;
    bare.publicKey = kPrivateKey;
    // An absent keepalive writes no line, whereas the 0 set on the third peer writes
    // persistent_keepalive_interval=0. Leaving the field alone would write the default of 25.
    bare.persistentKeepalive.reset();
    bare.endpoint = "[fd00::1]:51820";
    config.peers.push_back(bare);
    PeerConfig noPort;
    noPort.publicKey = kPeerKey;
    noPort.endpoint = "192.0.2.9";
    noPort.persistentKeepalive = 0;
    config.peers.push_back(noPort);

    EXPECT_EQ(config.toUapiString(), (Lines{
                                         "private_key=" + kPrivateKeyHex,
                                         "listen_port=51820",
                                         "replace_peers=true",
                                         "public_key=" + kPeerKeyHex,
                                         "endpoint=192.0.2.1:51820",
                                         "allowed_ip=10.0.0.2/32",
                                         "allowed_ip=fd00::2/128",
                                         "preshared_key=" + repeated("ab", 32),
                                         "persistent_keepalive_interval=25",
                                         "public_key=" + kPrivateKeyHex,
                                         "endpoint=[fd00::1]:51820",
                                         "public_key=" + kPeerKeyHex,
                                         "endpoint=192.0.2.9",
                                         "persistent_keepalive_interval=0",
                                     }));
}

std::string joinLines(const Lines& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// The reply also holds fwmark, protocol_version and errno, which the parser passes over without an
// error.
TEST(ConfigTypesUapiTest, ParsesAWireguardGoReply) {
    const std::string reply = joinLines({
        "private_key=" + kPrivateKeyHex,
        "listen_port=51820",
        "fwmark=0",
        "public_key=" + kPeerKeyHex,
        "preshared_key=" + std::string(64, '0'),
        "protocol_version=1",
        "endpoint=192.0.2.1:51820",
        "last_handshake_time_sec=1700000000",
        "last_handshake_time_nsec=123",
        "tx_bytes=1000",
        "rx_bytes=2000",
        "persistent_keepalive_interval=0",
        "allowed_ip=10.0.0.2/32",
        "allowed_ip=fd00::2/128",
        "errno=0",
    });
    auto config = parseUapiConfig(reply);
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->isServer);
    EXPECT_EQ(config->interface.privateKey, kPrivateKey);
    EXPECT_EQ(config->interface.listenPort, 51820);
    ASSERT_EQ(config->peers.size(), 1u);
    const auto& peer = config->peers[0];
    EXPECT_EQ(peer.publicKey, kPeerKey);
    EXPECT_EQ(peer.presharedKey, KeyBytes(32, 0));
    EXPECT_EQ(peer.endpoint, "192.0.2.1:51820");
    EXPECT_EQ(peer.lastHandshakeTimeSec, 1700000000u);
    // The reply carries 123 nanoseconds, but the parser leaves this field unset and keeps only the
    // seconds.
    EXPECT_FALSE(peer.lastHandshakeTimeNsec);
    EXPECT_EQ(peer.txBytes, 1000u);
    EXPECT_EQ(peer.rxBytes, 2000u);
    EXPECT_EQ(peer.persistentKeepalive, 0);
    EXPECT_EQ(peer.allowedIps, (Lines{"10.0.0.2/32", "fd00::2/128"}));
}

TEST(ConfigTypesUapiTest, ParseRoundTripsTheSetText) {
    TunnelConfig config;
    config.interface.privateKey = kPrivateKey;
    config.interface.listenPort = 4000;
    for (const auto& key : {kPeerKey, kPrivateKey}) {
        PeerConfig peer;
        peer.publicKey = key;
        peer.endpoint = "192.0.2.1:1";
        peer.allowedIps = {"10.0.0.0/24"};
        config.peers.push_back(peer);
    }
    auto parsed = parseUapiConfig(joinLines(config.toUapiString()));
    ASSERT_TRUE(parsed);
    // Interface and peers are compared on their own, since each new TunnelConfig gets its own id
    // and whole records would differ.
    EXPECT_EQ(parsed->interface, config.interface);
    EXPECT_EQ(parsed->peers, config.peers);
}

// The first two lines name peer fields before any peer exists and are dropped. The mtu line after
// the peer still goes to the interface.
TEST(ConfigTypesUapiTest, InterfaceKeysAnywherePeerKeysOnlyAfterAPublicKey) {
    auto config = parseUapiConfig(joinLines({
        "tx_bytes=5",
        "allowed_ip=10.9.9.9/32",
        "public_key=" + kPeerKeyHex,
        "allowed_ip=10.0.0.2/32,fd00::2/128",
        "allowed_ip=10.0.0.3/32",
        "mtu=1400",
        "dns=1.1.1.1,,1.0.0.1,",
        "address=10.0.0.1/24",
        "table=off",
        "pre_up=a=b",
        "no equals sign",
        "",
        "unknown=1",
    }));
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->isServer);
    EXPECT_EQ(config->interface.mtu, 1400);
    // A comma list keeps an empty item in the middle but adds none after a closing comma.
    EXPECT_EQ(config->interface.dns, (Lines{"1.1.1.1", "", "1.0.0.1"}));
    EXPECT_EQ(config->interface.address, "10.0.0.1/24");
    EXPECT_EQ(config->interface.table, "off");
    // The line is split at its first equals sign, so the value may contain more of them.
    EXPECT_EQ(config->interface.preUp, "a=b");
    ASSERT_EQ(config->peers.size(), 1u);
    // A comma list and repeated allowed_ip lines add up in the order in which they appear.
    EXPECT_EQ(config->peers[0].allowedIps, (Lines{"10.0.0.2/32", "fd00::2/128", "10.0.0.3/32"}));
    EXPECT_FALSE(config->peers[0].txBytes);
    EXPECT_EQ(config->peers[0].persistentKeepalive, 25);
}

// Empty text, bare separators, short or bad hex and very long lines still give a record. Only
// numbers that cannot be read throw, as the next test shows.
TEST(ConfigTypesUapiTest, OddRepliesGiveARecordNotACrash) {
    const std::string texts[] = {
        "",
        "\n\n\n",
        "=",
        "public_key=",
        "public_key=zz\npublic_key=\r\nrx_bytes=1\r\n",
        "private_key=abc",
        std::string(100000, '=') + "\n" + std::string(100000, 'x'),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_TRUE(parseUapiConfig(text));
    }
    auto crlf = parseUapiConfig("public_key=" + kPeerKeyHex + "\r\nrx_bytes=12\r\nendpoint=192.0.2.1:1\r\n");
    ASSERT_EQ(crlf->peers.size(), 1u);
    EXPECT_EQ(crlf->peers[0].rxBytes, 12u);
    // The parser splits at the newline alone, so a carriage return stays in the value. Number
    // reading stops in front of it, giving 12 above, but a text field keeps it.
    EXPECT_EQ(crlf->peers[0].endpoint, "192.0.2.1:1\r");
}

TEST(ConfigTypesUapiTest, BadNumbersThrowTheDocumentedErrors) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Peer numbers need a public_key line first; without one the parser would skip them and
    // nothing would throw. An empty value counts as invalid, and too many digits as out of range.
    const Case cases[] = {
        {"listen_port=abc", "invalid stoi argument"},
        {"mtu=99999999999", "stoi argument out of range"},
        {"public_key=00\npersistent_keepalive_interval=", "invalid stoi argument"},
        {"public_key=00\nrx_bytes=x", "invalid stoull argument"},
        {"public_key=00\ntx_bytes=99999999999999999999999", "stoull argument out of range"},
        {"public_key=00\nlast_handshake_time_sec=", "invalid stoull argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseUapiConfig(c.text);
            // Reached only if the parser returned normally. It records the failure and lets the
            // remaining cases run.
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // The loop catches the common base class and compares messages, so the exact exception types
    // are checked here.
    EXPECT_THROW(parseUapiConfig("listen_port=abc"), std::invalid_argument);
    EXPECT_THROW(parseUapiConfig("mtu=99999999999"), std::out_of_range);
}

}  // namespace
}  // namespace ConfigTypes
