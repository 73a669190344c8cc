#include "MainApp.h"
#include "MainAppLog.h"
#include "WireGuard/IWireGuardWrapper.h"

using namespace MainAppLog;

void MainApp::activateServerTunnelAsync(const std::string& tunnelId,
                                        std::function<void(bool success, const std::string& failure)> done) {
    const QPointer<MainApp> self(this);
    wireGuardWrapper->activateTunnelAsync(
        tunnelId, [this, self, tunnelId, done](bool success, const std::string& failure) {
            if (!self) return;
            // The quit takes the tunnel down under an activation still under way, which then fails: the person
            // chose server mode and keeps it.
            if (shuttingDown) {
                info(QStringLiteral("MainApp: Activation of server tunnel %1 ended with the quit").arg(text(tunnelId)));
                return;
            }
            if (!success) return done(false, failure);
            // The system may have given the tunnel another port than the stored one. The read's answer never comes
            // once the application is quitting, and shutdown waits for the read.
            readRunningConfigurationAsync(tunnelId, [this, tunnelId, done](const auto& record) {
                learnServerListenPort(tunnelId, listenPortOf(record));
                done(true, {});
            });
        });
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
