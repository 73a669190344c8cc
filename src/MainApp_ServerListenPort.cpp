#include <stdexcept>

#include "MainApp.h"
#include "MainAppLog.h"
#include "WireGuard/IWireGuardWrapper.h"
#include "WireGuard/WireGuardWrapperBase.h"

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
            auto reading = std::make_shared<ServerListenPortReading>();
            runInBackground([this, tunnelId, reading] { *reading = readServerListenPort(tunnelId); },
                            [this, tunnelId, reading, done] {
                                learnServerListenPort(tunnelId, *reading);
                                done(true, {});
                            });
        });
}

ServerListenPortReading MainApp::readServerListenPort(const std::string& tunnelId) const {
    ServerListenPortReading reading;
    try {
        ConfigTypes::TunnelConfig running;
        if (wireGuardWrapper->getRunningConfigurationWaiting(tunnelId, running)) {
            reading.port = listenPortOf(running);
            if (!reading.port) reading.failure = "its running configuration names no port";
        } else {
            reading.failure = wireGuardWrapper->getLastError();
            reading.tunnelGone = reading.failure == WireGuard::WireGuardWrapperBase::kTunnelNotFoundError;
        }
    } catch (const std::exception& exception) {
        reading.failure = exception.what();
    }
    return reading;
}

void MainApp::learnServerListenPort(const std::string& tunnelId, const ServerListenPortReading& reading) {
    if (reading.port) {
        runningServerListenPort = TunnelListenPort{tunnelId, *reading.port};
        return;
    }
    runningServerListenPort.reset();
    if (reading.tunnelGone) {
        info(QStringLiteral("MainApp: Server tunnel %1 stopped before its listen port was read").arg(text(tunnelId)));
        return;
    }
    warning(QStringLiteral("MainApp: Could not read the listen port of server tunnel %1 (%2); its stored port is "
                           "announced")
                .arg(text(tunnelId), text(reading.failure)));
}
