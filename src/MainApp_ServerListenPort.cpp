#include <memory>

#include "MainApp.h"
#include "MainAppLog.h"
#include "WireGuard/IWireGuardWrapper.h"

using namespace MainAppLog;

void MainApp::activateServerTunnelAsync(const std::string& tunnelId,
                                        std::function<void(bool success, const std::string& failure)> done) {
    const QPointer<MainApp> self(this);
    wireGuardWrapper->activateTunnelAsync(tunnelId, [this, self, tunnelId, done](bool success, const std::string& failure) {
        if (!self) return;
        if (!success) return done(false, failure);
        // Neither part runs once the application object is gone or quitting, and shutdown waits for the read.
        auto port = std::make_shared<std::optional<int>>();
        runInBackground([this, tunnelId, port] { *port = readServerListenPort(tunnelId); },
                        [this, tunnelId, port, done] {
                            learnServerListenPort(tunnelId, *port);
                            done(true, {});
                        });
    });
}

// The system may have given the tunnel another port than the stored one.
std::optional<int> MainApp::readServerListenPort(const std::string& tunnelId) {
    ConfigTypes::TunnelConfig running;
    try {
        if (wireGuardWrapper->getRunningConfiguration(tunnelId, running) && running.interface.listenPort > 0)
            return running.interface.listenPort;
    } catch (const std::exception& exception) {
        error(QStringLiteral("MainApp: Failed to read tunnel %1: %2").arg(text(tunnelId), exception.what()));
    }
    return std::nullopt;
}

void MainApp::learnServerListenPort(const std::string& tunnelId, std::optional<int> port) {
    if (port) {
        runningServerListenPort = TunnelListenPort{tunnelId, *port};
        return;
    }
    runningServerListenPort.reset();
    warning(QStringLiteral("MainApp: Could not read the listen port of server tunnel %1; its stored port is announced")
                .arg(text(tunnelId)));
}
