#pragma once

#include <QObject>
#include <memory>
#include <string>

#include "Utils/SettableUserIdSource.h"
#include "WireGuard/ConfigTypes.h"
#include "WireGuard/Win/WireGuardWrapperWin.h"

namespace WireGuard {
class NetworkAddressManager;
class WireGuardConfigManager;
}  // namespace WireGuard

namespace QuillmereTest {

// One device's tunnel layer, put together as the application core does it: a signed-in user, the address
// manager, the configuration store and the wrapper, which reaches its own helper through socketPath.
class TunnelLayerDriver {
public:
    TunnelLayerDriver(const QString& userId, const std::string& socketPath);
    ~TunnelLayerDriver();

    WireGuard::WireGuardWrapperWin& wrapper() { return *wireGuard; }
    WireGuard::WireGuardConfigManager& store() { return *configManager; }
    std::shared_ptr<WireGuard::NetworkAddressManager> addresses() const { return addressManager; }
    const IUserIdSource* user() const { return &userIdSource; }

    // What a server does for a new client: the client's key becomes a peer of the running server tunnel;
    // the result is the client's own configuration (address from the peer record, server as its one peer).
    ConfigTypes::TunnelConfig addClient(const std::string& serverTunnelId,
                                        const ConfigTypes::KeyBytes& clientPrivateKey,
                                        const std::string& serverEndpoint);

private:
    SettableUserIdSource userIdSource;
    std::shared_ptr<WireGuard::NetworkAddressManager> addressManager;
    std::shared_ptr<WireGuard::WireGuardConfigManager> configManager;
    std::unique_ptr<WireGuard::WireGuardWrapperWin> wireGuard;
};

}  // namespace QuillmereTest
