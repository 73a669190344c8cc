/*
 * Checks that tunnelServerAddress works out the server's tunnel address from the client's config
 * alone. The first two octets come from the client's own address and the last two from the end of
 * the server's public key. Input it cannot use gives an empty result and one line in the log.
 */
#include <gtest/gtest.h>

#include "Connection/TunnelServerAddress.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

ConfigTypes::TunnelConfig clientConfig(const std::string& address, std::size_t keyBytes) {
    ConfigTypes::TunnelConfig config;
    config.interface.address = address;
    ConfigTypes::PeerConfig server;
    server.publicKey.assign(keyBytes, 1);
    if (keyBytes == 32) {
        server.publicKey[30] = 200;
        server.publicKey[31] = 7;
    }
    config.peers.push_back(server);
    return config;
}

TEST(TunnelServerAddressTest, ClientsSlash16AndTheLastTwoBytesOfTheServersKey) {
    IsolatedAppEnvironment environment;
    const struct {
        const char* name;
        ConfigTypes::TunnelConfig config;
        QString expected;
        QString warning;
    } cases[] = {
        {"with prefix", clientConfig("100.73.12.5/16", 32), "100.73.200.7", {}},
        {"without prefix", clientConfig("100.73.12.5", 32), "100.73.200.7", {}},
        {"three parts", clientConfig("10.0.0", 32), {}, "Invalid client tunnel IP format"},
        {"no address", clientConfig("", 32), {}, "Tunnel config has empty interface address"},
        {"short key", clientConfig("100.73.12.5/16", 31), {}, "Server public key is too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tunnelServerAddress(c.config), c.expected);
        if (!c.warning.isEmpty()) {
            EXPECT_EQ(environment.countInLog(c.warning), 1);
        }
    }
    // clientConfig always adds one peer, so the list has to be emptied afterwards.
    ConfigTypes::TunnelConfig peerless = clientConfig("100.73.12.5/16", 32);
    peerless.peers.clear();
    EXPECT_EQ(tunnelServerAddress(peerless), QString());
    EXPECT_EQ(environment.countInLog("Tunnel config has no peers"), 1);
}

}  // namespace
