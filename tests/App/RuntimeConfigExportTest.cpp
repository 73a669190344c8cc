// The support-log export of the running tunnel: its forms, the stale/active boundary and that no secret
// key ever appears in it.
#include <gmock/gmock.h>

#include "RuntimeConfigExport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks the text RuntimeConfigExport::format builds for a tunnel by searching it for fragments,
// not by comparing the whole. runtimeWithPeer makes a tunnel with one peer, exported formats it as
// of the fixed kNow, and the tests look through the result. Handshake times are counted back from
// the same kNow, so ages come out exact whatever the machine's clock says.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

ConfigTypes::KeyBytes key(std::uint8_t fill) { return ConfigTypes::KeyBytes(32, fill); }

// Each key has its own fill byte, so a key that turns up in the text can be traced to its field.
// Without an age, lastHandshakeTimeSec keeps its default, which must be shown as Never.
ConfigTypes::TunnelConfig runtimeWithPeer(std::optional<std::int64_t> handshakeAgeSeconds) {
    ConfigTypes::TunnelConfig runtime;
    runtime.interface.privateKey = key(0x11);
    runtime.interface.listenPort = 33535;
    ConfigTypes::PeerConfig peer;
    peer.publicKey = key(0x22);
    peer.presharedKey = key(0x33);
    peer.privateKey = key(0x44);
    peer.endpoint = "10.77.0.2:51820";
    peer.allowedIps = {"100.100.1.2/32"};
    peer.rxBytes = 1572864;
    peer.txBytes = 2048;
    if (handshakeAgeSeconds)
        peer.lastHandshakeTimeSec =
            static_cast<std::uint64_t>(std::chrono::system_clock::to_time_t(kNow) - *handshakeAgeSeconds);
    runtime.peers.push_back(peer);
    return runtime;
}

// An empty tunnelId stands for no tunnel; an id without a runtime stands for a tunnel whose
// configuration is not cached.
std::string exported(const std::optional<ConfigTypes::TunnelConfig>& runtime, const std::string& tunnelId = "t-1") {
    return RuntimeConfigExport::format("server", tunnelId, runtime, kNow).toStdString();
}

TEST(RuntimeConfigExportTest, NoTunnelAndNoCachedRecordEndTheTextEarly) {
    const std::string none = exported(std::nullopt, "");
    EXPECT_THAT(none, HasSubstr("Operation Mode: server\n\n[No Active Tunnel]\n"
                                "There is currently no active tunnel to export runtime configuration from.\n"));
    EXPECT_THAT(none, Not(HasSubstr("[Active Tunnel]")));

    const std::string uncached = exported(std::nullopt);
    EXPECT_THAT(uncached, HasSubstr("[Active Tunnel]\nTunnel ID: t-1\n\n[Runtime Config Not Available]\n"));
    EXPECT_THAT(uncached, Not(HasSubstr("[Interface]")));
}

TEST(RuntimeConfigExportTest, KeysAreRedactedAndCountersShown) {
    const auto runtime = runtimeWithPeer(10);
    const std::string text = exported(runtime);
    EXPECT_THAT(text, HasSubstr("[Interface]\nPrivate Key: [REDACTED]\nListen Port: 33535\n\n"));
    EXPECT_THAT(text, HasSubstr("  Public Key: " + ConfigTypes::bytesToBase64(key(0x22)) + "\n"));
    EXPECT_THAT(text, HasSubstr("  Preshared Key: [REDACTED]\n"));
    // 0x22 is left out because the public key is meant to be shown. The peer's private key, 0x44,
    // has no line in the expected text, so only this search would catch it.
    for (const std::uint8_t secret : {0x11, 0x33, 0x44}) {
        EXPECT_THAT(text, Not(HasSubstr(ConfigTypes::bytesToBase64(key(secret)))));
        EXPECT_THAT(text, Not(HasSubstr(ConfigTypes::bytesToHex(key(secret)))));
    }
    // A MB here is 1048576 bytes: 2048 / 1048576 = 0.001953125, shown to six significant digits.
    EXPECT_THAT(text, HasSubstr("  Endpoint: 10.77.0.2:51820\n  Allowed IPs:\n    - 100.100.1.2/32\n"
                                "  Persistent Keepalive: 25 seconds\n  Statistics:\n"
                                "    RX Bytes: 1572864 (1.5 MB)\n    TX Bytes: 2048 (0.00195313 MB)\n"));
    EXPECT_THAT(text, HasSubstr("[Summary]\nTotal RX: 1572864 bytes (1.5 MB)\n"));
}

struct HandshakeCase {
    std::optional<std::int64_t> ageSeconds;
    const char* shown;
    const char* activeCount;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HandshakeCase.
void PrintTo(const HandshakeCase& value, std::ostream* out) {
    *out << (value.ageSeconds ? std::to_string(*value.ageSeconds) + "s" : std::string("never"));
}

class HandshakeAgeTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeAgeTest, FiveMinutesOldIsStale) {
    const auto& param = GetParam();
    const std::string text = exported(runtimeWithPeer(param.ageSeconds));
    EXPECT_THAT(text, HasSubstr(param.shown));
    EXPECT_THAT(text, HasSubstr(std::string("Active Peers (handshake < 5 min): ") + param.activeCount + " / 1\n"));
}

// The limit itself is stale: 299 is active, 300 is not. Minutes are cut, not rounded: 659 / 60
// gives 10. An age of 0 is still a handshake, unlike nullopt.
INSTANTIATE_TEST_SUITE_P(Boundary, HandshakeAgeTest,
                         ::testing::Values(HandshakeCase{299, " (299 seconds ago) [ACTIVE]\n", "1"},
                                           HandshakeCase{300, " (5 minutes ago) [STALE]\n", "0"},
                                           HandshakeCase{659, " (10 minutes ago) [STALE]\n", "0"},
                                           HandshakeCase{0, " (0 seconds ago) [ACTIVE]\n", "1"},
                                           HandshakeCase{std::nullopt, "    Last Handshake: Never\n", "0"}));

}  // namespace
