#pragma once

#include <QCoreApplication>
#include <QSettings>
#include <memory>
#include <optional>

#include "HelperTunnelFixture.h"
#include "IsolatedAppEnvironment.h"
#include "TunnelLayerDriver.h"
#include "WireGuard/WireGuardConfigManager.h"

namespace QuillmereTest {

// A server device and a client device in two namespaces on one link, each with a real helper and the tunnel
// layer over it. connectClient brings up the server tunnel and the client's tunnel to it. Needs
// tests/Helper/IPCListener/Win/HelperTunnelFixture.cpp and QUILLMERE_HELPER_PATH.
class ClientServerTunnelFixture : public HelperTunnelFixture {
protected:
    static constexpr const char* kServerTunnel = "5d1c2b9e-7f3a-4c61-9e08-2a4b6d8f0c13";
    // A client tunnel is stored under its server's id.
    static constexpr const char* kClientTunnel = "c0ffee00-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
    static constexpr const char* kServerUnderlay = "10.78.0.1";
    static constexpr const char* kClientUnderlay = "10.78.0.2";

    void SetUp() override {
        HelperTunnelFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        environment = std::make_unique<IsolatedAppEnvironment>();
        // Server records are saved with the store's device-mode save.
        QSettings().setValue(WireGuard::WireGuardConfigManager::kDeviceModeSettingsKey, "server");
        serverNamespace = addNamespace();
        clientNamespace = addNamespace();
        connect(serverNamespace, "lan0", std::string(kServerUnderlay) + "/24", clientNamespace, "lan0",
                std::string(kClientUnderlay) + "/24");
        serverHelper = startHelper(serverNamespace);
        clientHelper = startHelper(clientNamespace);
        server = std::make_unique<TunnelLayerDriver>("server-user", serverHelper.socketPath);
        client = std::make_unique<TunnelLayerDriver>("client-user", clientHelper.socketPath);
        ASSERT_TRUE(server->wrapper().initialize()) << server->wrapper().getLastError();
        ASSERT_TRUE(client->wrapper().initialize()) << client->wrapper().getLastError();
    }

    void TearDown() override {
        server.reset();
        client.reset();
        HelperTunnelFixture::TearDown();
        environment.reset();
    }

    // Both tunnels up; the client's listen port fixed when one is given. The server's tunnel address is kept.
    void connectClient(std::optional<int> clientListenPort = std::nullopt) {
        ASSERT_TRUE(server->wrapper().createTunnel(kServerTunnel)) << server->wrapper().getLastError();
        ASSERT_TRUE(server->wrapper().activateTunnel(kServerTunnel)) << server->wrapper().getLastError();
        auto clientConfig = server->addClient(kServerTunnel, ConfigTypes::generatePrivateKey(),
                                              std::string(kServerUnderlay) + ":33535");
        if (clientListenPort) clientConfig.interface.listenPort = *clientListenPort;
        client->store().setClientConfig(kClientTunnel, clientConfig);
        ASSERT_TRUE(client->wrapper().activateTunnel(kClientTunnel)) << client->wrapper().getLastError();
        const std::string address = server->store().getServerConfig(kServerTunnel).interface.address;
        serverTunnelAddress = address.substr(0, address.find('/'));
        clientTunnelAddress = clientConfig.interface.address.substr(0, clientConfig.interface.address.find('/'));
    }

    bool clientPingsServerThroughTunnel() {
        return waitUntil(
            [&] {
                return run(clientNamespace, {"ping", "-c", "1", "-W", "1", serverTunnelAddress},
                           std::chrono::seconds(5))
                    .succeeded();
            },
            std::chrono::seconds(20));
    }

    int argc = 0;
    QCoreApplication application{argc, nullptr};
    std::unique_ptr<IsolatedAppEnvironment> environment;
    std::string serverNamespace;
    std::string clientNamespace;
    Helper serverHelper;
    Helper clientHelper;
    std::unique_ptr<TunnelLayerDriver> server;
    std::unique_ptr<TunnelLayerDriver> client;
    std::string serverTunnelAddress;
    std::string clientTunnelAddress;
};

}  // namespace QuillmereTest
