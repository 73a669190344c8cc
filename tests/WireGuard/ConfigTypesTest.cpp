/*
 * Checks the defaults of new configuration records and the helpers for keys, hex and Base64 text,
 * listen port and server address. Keys are generated, converted and converted back, and derived
 * public keys are compared with the output of the wg tool, which therefore has to be installed.
 * The listen port tests use a fixture that moves QSettings into a temporary folder; the other
 * tests share no state.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <stdexcept>

#include "KeyPair.h"
#include "Os/CommandRunner.h"
#include "Utils/StringUtils.h"
#include "WireGuard/ConfigTypes.h"
#include "support/TestSettingsFolder.h"

namespace ConfigTypes {
namespace {

// Runs a command with the given standard input and returns its trimmed output, so that a key
// compares equal without wg's closing newline. It checks with EXPECT because ASSERT cannot be used
// in a function that returns a value; after a failure the caller still gets whatever was printed.
std::string runWg(const std::vector<std::string>& argv, const std::string& input = {}) {
    Os::CommandOptions options;
    options.input = input;
    auto result = Os::CommandRunner::run(argv, options);
    EXPECT_TRUE(result.succeeded()) << result.describe() << " " << result.output;
    return StringUtils::trim(result.output);
}

TEST(ConfigTypesTest, NewRecordsHaveFreshIdsAndDocumentedDefaults) {
    TunnelConfig first;
    TunnelConfig second;
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.id.size(), 36u);
    EXPECT_FALSE(first.isServer);
    EXPECT_EQ(first.interface.listenPort, 0);
    EXPECT_EQ(first.createdAt, first.updatedAt);

    PeerConfig peer;
    EXPECT_EQ(peer.persistentKeepalive, 25);
    EXPECT_FALSE(peer.presharedKey || peer.endpoint || peer.privateKey || peer.rxBytes || peer.txBytes ||
                 peer.lastHandshakeTimeSec || peer.lastHandshakeTimeNsec);

    ClientConfig client;
    EXPECT_EQ(client.label, "1");
    // The marker's default has just the top bit set, which as a signed 64-bit number is the
    // smallest value, -2^63.
    EXPECT_EQ(client.marker, static_cast<std::int64_t>(0x8000000000000000ULL));
    EXPECT_FALSE(client.publicKey);
    EXPECT_EQ(client.id.size(), 36u);
}

TEST(ConfigTypesTest, SetDefaultDnsReplacesTheList) {
    TunnelConfig config;
    config.interface.dns = {"9.9.9.9", "8.8.8.8", "8.8.4.4"};
    // The three servers set above are dropped, not merged with the two defaults.
    config.setDefaultDns();
    EXPECT_EQ(config.interface.dns, (std::vector<std::string>{"1.1.1.1", "1.0.0.1"}));
}

// Digits are taken in pairs and a last single digit makes a byte of its own: "abc" gives ab and
// 0c. A pair counts up to its first bad digit, so "az" gives 0a and "zz" gives 00.
TEST(ConfigTypesTest, HexToBytesNeverFailsOnBadDigits) {
    struct Case {
        std::string text;
        KeyBytes expected;
    };
    const Case cases[] = {
        {"0aFF", {0x0a, 0xff}}, {"abc", {0xab, 0x0c}}, {"zz", {0x00}}, {"", {}}, {"a", {0x0a}}, {"az", {0x0a}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hexToBytes(c.text), c.expected);
    }
    EXPECT_EQ(bytesToHex({0x00, 0x0f, 0xa0}), "000fa0");
    EXPECT_EQ(bytesToHex({}), "");
}

TEST(ConfigTypesTest, KeysRoundTripThroughBase64AndHex) {
    for (int i = 0; i < 20; ++i) {
        KeyBytes key = generatePrivateKey();
        ASSERT_EQ(key.size(), 32u);
        std::string hex = bytesToHex(key);
        EXPECT_EQ(hex.size(), 64u);
        EXPECT_EQ(hexToBytes(hex), key);
        EXPECT_EQ(decodeBase64(bytesToBase64(key)), key);
    }
    PeerConfig peer;
    peer.publicKey = generatePrivateKey();
    EXPECT_EQ(decodeBase64(peer.getPublicKeyBase64()), peer.publicKey);
    EXPECT_EQ(peer.getPublicKeyHex(), bytesToHex(peer.publicKey));
    EXPECT_FALSE(peer.getPresharedKeyHex());
    peer.presharedKey = KeyBytes(32, 0);
    EXPECT_EQ(peer.getPresharedKeyHex(), std::string(64, '0'));
}

TEST(ConfigTypesTest, DerivedPublicKeyMatchesWgPubkey) {
    for (int i = 0; i < 5; ++i) {
        KeyPair pair = generateKeyPair();
        EXPECT_EQ(derivePublicKey(pair.privateKey), pair.publicKey);
        std::string expected = runWg({"wg", "pubkey"}, bytesToBase64(pair.privateKey) + "\n");
        EXPECT_EQ(bytesToBase64(derivePublicKey(pair.privateKey)), expected);
    }
    // wg clamps the keys it generates; the derivation must agree on those too.
    std::string wgPrivate = runWg({"wg", "genkey"});
    std::string wgPublic = runWg({"wg", "pubkey"}, wgPrivate + "\n");
    EXPECT_EQ(bytesToBase64(derivePublicKey(decodeBase64(wgPrivate))), wgPublic);
}

TEST(ConfigTypesTest, DerivePublicKeyRefusesKeysOfTheWrongLength) {
    // Only 32 bytes are accepted; 31 and 33 test both sides of that limit, and 0 the empty key.
    for (std::size_t length : {0u, 16u, 31u, 33u, 64u}) {
        SCOPED_TRACE(length);
        EXPECT_THROW(derivePublicKey(KeyBytes(length, 0x42)), std::runtime_error);
    }
}

// Gives each test an empty settings store in its own temporary folder and puts the previous folder
// back afterwards.
class ListenPortSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(directory_.isValid());
        QCoreApplication::setOrganizationName("Ombrel");
        QCoreApplication::setApplicationName("Quillmere");
        // The folder is switched before clear() runs; the other way round, clear() would wipe the
        // settings in the folder used before.
        previousSettings_ = TestSettingsFolder::use(directory_.path());
        QSettings().clear();
    }
    void TearDown() override { TestSettingsFolder::restore(previousSettings_); }

    QTemporaryDir directory_;
    QString previousSettings_;
};

TEST_F(ListenPortSettingsTest, DefaultsTo33535AndReadsTheStoredPort) {
    EXPECT_EQ(getConfiguredListenPort(), 33535);
    QSettings().setValue("WireGuard/ListenPort", 40001);
    EXPECT_EQ(getConfiguredListenPort(), 40001);
    QSettings().setValue("WireGuard/ListenPort", "40002");
    EXPECT_EQ(getConfiguredListenPort(), 40002);
    // The default of 33535 stands in for a missing key only. A stored text that is no number
    // converts to 0, while the text "40002" converts normally.
    QSettings().setValue("WireGuard/ListenPort", "not a port");
    EXPECT_EQ(getConfiguredListenPort(), 0);
    // Confirms that the values above were stored in the temporary folder and not in the user's
    // settings.
    EXPECT_TRUE(QSettings().fileName().startsWith(directory_.path()));
}

TEST(ConfigTypesTest, DefaultServerAddress) { EXPECT_EQ(defaultServerAddress(), "10.7.0.1/24"); }

}  // namespace
}  // namespace ConfigTypes
