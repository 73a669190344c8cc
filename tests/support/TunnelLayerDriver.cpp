/*
 * Builds one device's tunnel stack for a test and uses it to register clients on a server tunnel.
 * The address manager goes into the configuration manager, and both go into the wrapper, so the
 * three work on shared objects. addClient changes the server through the wrapper, then reads the
 * server's configuration back from the configuration manager and derives the client's matching
 * half from it.
 */
#include "TunnelLayerDriver.h"

#include <stdexcept>

#include "IPC/Win/NamedPipeClientWin.h"
#include "Os/ServiceControl.h"
#include "RecordingPortForwarding.h"
#include "WireGuard/NetworkAddressManager.h"
#include "WireGuard/WireGuardConfigManager.h"

namespace QuillmereTest {
namespace {

// Sixteen bits span 65536 IPv4 addresses, so the client routes the server's surrounding block into
// the tunnel, not just the server itself.
constexpr unsigned kServerRoutePrefixLength = 16;

WireGuard::WireGuardWrapperWin::HelperAccess helperAt(const std::string& socketPath) {
    auto access = WireGuard::WireGuardWrapperWin::HelperAccess::system();
    // The test starts each helper itself; "running" is its socket answering.
    access.isServiceInstalled = [] { return true; };
    access.ensureServiceRunning = [socketPath] { return Os::ServiceControl::socketAnswers(socketPath); };
    // The path is captured by value, because the returned callbacks outlive this function's
    // reference parameter.
    access.makePipeClient = [socketPath] {
        return std::make_shared<NamedPipeClientWin>(
            socketPath, [](CriticalErrorType, const QString&, const QMap<QString, QString>&) {},
            NamedPipeClientWin::ConnectPacing{});
    };
    return access;
}

}  // namespace

TunnelLayerDriver::TunnelLayerDriver(const QString& userId, const std::string& socketPath)
    : userIdSource(userId),
      addressManager(std::make_shared<WireGuard::NetworkAddressManager>()),
      configManager(std::make_shared<WireGuard::WireGuardConfigManager>(addressManager, &userIdSource)),
      wireGuard(std::make_unique<WireGuard::WireGuardWrapperWin>(configManager, addressManager, helperAt(socketPath))) {
    // The driver runs in the test's own namespace: no gateway discovery from there.
    wireGuard->setPortForwarding(std::make_shared<RecordingPortForwarding>());
}

TunnelLayerDriver::~TunnelLayerDriver() = default;

ConfigTypes::TunnelConfig TunnelLayerDriver::addClient(const std::string& serverTunnelId,
                                                       const ConfigTypes::KeyBytes& clientPrivateKey,
                                                       const std::string& serverEndpoint) {
    ConfigTypes::ClientConfig request;
    request.interface.privateKey = clientPrivateKey;
    if (!wireGuard->addPeer(serverTunnelId, request)) {
        throw std::runtime_error("addPeer failed: " + wireGuard->getLastError());
    }
    // Has to be read after addPeer, since the new peer's record is looked up in this copy.
    const ConfigTypes::TunnelConfig server = configManager->getServerConfig(serverTunnelId);
    const ConfigTypes::KeyBytes clientPublicKey = ConfigTypes::derivePublicKey(clientPrivateKey);

    ConfigTypes::TunnelConfig client;
    client.interface.privateKey = clientPrivateKey;
    for (const auto& peer : server.peers) {
        // The record is found by public key. Without a match the address keeps its default, and a
        // matching record needs at least one allowed IP for front().
        if (peer.publicKey == clientPublicKey) client.interface.address = peer.allowedIps.front();
    }
    client.setDefaultDns();
    ConfigTypes::PeerConfig serverPeer;
    serverPeer.publicKey = ConfigTypes::derivePublicKey(server.interface.privateKey);
    serverPeer.endpoint = serverEndpoint;
    serverPeer.allowedIps = {
        WireGuard::NetworkAddressManager::calculateSubnet(server.interface.address, kServerRoutePrefixLength)};
    client.peers.push_back(serverPeer);
    return client;
}

}  // namespace QuillmereTest
