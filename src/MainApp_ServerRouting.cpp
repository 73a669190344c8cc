// The helper keeps traffic to the connected server off the client tunnel (the tunnel may take the default route).
// Every command is a helper round trip: sent from the thread pool, best effort, never holding up a start.
#include "IPC/Win/NamedPipeClientWin.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "WireGuard/IWireGuardWrapper.h"
#include "WireGuard/WireGuardConfigManager.h"

using namespace MainAppLog;

namespace {

// Tells at which of the two helper steps routing stopped, so that callers can log each case
// differently.
enum class ServerRoute { EndpointRefused, ExceptionFailed, Added };

ServerRoute routeServerAroundTunnel(NamedPipeClientWin& pipe, const QString& host, const QString& tunnelId) {
    // The address has to go first: the second command names only the tunnel, so the helper must
    // already know which server to exempt. If the address is refused, the second command is not
    // sent.
    if (!pipe.setServerEndpointIp(host.toStdU16String(), tunnelId.toStdU16String()))
        return ServerRoute::EndpointRefused;
    return pipe.updateRoutingExceptionsForInterface(tunnelId.toStdU16String()) ? ServerRoute::Added
                                                                               : ServerRoute::ExceptionFailed;
}

// "address:port" or a bare address, as a peer's endpoint is written.
QString endpointHost(const ConfigTypes::TunnelConfig& config) {
    // Only the first peer counts, as a client tunnel's server is expected there. No peer or no
    // endpoint gives an empty string, which callers take as "nothing to route". "host1:500" gives
    // "host1", and "host1" stays as it is.
    if (config.peers.empty() || !config.peers.front().endpoint) return {};
    const QString endpoint = QString::fromStdString(*config.peers.front().endpoint);
    const qsizetype colon = endpoint.indexOf(':');
    return colon < 0 ? endpoint : endpoint.left(colon);
}

// updatedText: the line that says the exception was added, "%1" being the tunnel.
void routeConnectedServer(NamedPipeClientWin& pipe, const QString& host, const QString& tunnelId,
                          const char* updatedText) {
    switch (routeServerAroundTunnel(pipe, host, tunnelId)) {
        case ServerRoute::EndpointRefused:
            warning(QStringLiteral("MainApp: Failed to set server endpoint IP %1 for routing exceptions").arg(host));
            return;
        case ServerRoute::ExceptionFailed:
            // The address was accepted in this case as well, so that success is logged before the
            // failure of the second step.
            info(QStringLiteral("MainApp: Set server endpoint IP %1 for routing exceptions").arg(host));
            warning(QStringLiteral("MainApp: Failed to update routing exceptions for tunnel %1").arg(tunnelId));
            return;
        case ServerRoute::Added:
            info(QStringLiteral("MainApp: Set server endpoint IP %1 for routing exceptions").arg(host));
            info(QString::fromLatin1(updatedText).arg(tunnelId));
            return;
    }
}

}  // namespace

// The caller shares ownership, so the pipe object stays alive for a background task that captured
// it. Without a wrapper the result is null, and callers have to test for it.
std::shared_ptr<NamedPipeClientWin> MainApp::helperPipe() const {
    return wireGuardWrapper ? wireGuardWrapper->getNamedPipeClient() : nullptr;
}

// A configuration that cannot be read gives an empty host instead of an exception. The warning is
// optional because the look-up before the start has no need to report what the look-up after it
// will.
QString MainApp::storedServerHost(const QString& tunnelId, bool warnIfUnreadable) const {
    if (!configManager) return {};
    try {
        return endpointHost(configManager->getClientConfig(tunnelId.toStdString()));
    } catch (const std::exception& exception) {
        if (warnIfUnreadable)
            warning(
                QStringLiteral("MainApp: Could not read endpoint from stored client config: %1").arg(exception.what()));
        return {};
    }
}

// Puts the exception in place before the tunnel can take over the default route, then calls
// proceed. Failure never blocks the start: proceed runs after the helper's answer whatever it was,
// or directly, before this method returns, if there is no host or no pipe.
void MainApp::routeServerBeforeStart(const QString& tunnelId, std::function<void()> proceed) {
    const QString host = storedServerHost(tunnelId);
    const std::shared_ptr<NamedPipeClientWin> pipe = helperPipe();
    if (host.isEmpty() || !pipe) return proceed();
    runInBackground(
        [pipe, host, tunnelId] {
            const ServerRoute route = routeServerAroundTunnel(*pipe, host, tunnelId);
            // A refused address is not logged here; routeServerAfterStart tries again and warns
            // then.
            if (route == ServerRoute::EndpointRefused) return;
            info(QStringLiteral("MainApp: Pre-activation: set server endpoint IP %1").arg(host));
            if (route == ServerRoute::Added)
                info(QStringLiteral("MainApp: Pre-activation: routing exception added for %1 before tunnel start")
                         .arg(host));
            else
                warning(QStringLiteral("MainApp: Pre-activation: failed to add routing exception for %1").arg(host));
        },
        std::move(proceed));
}

void MainApp::routeServerAfterStart(const QString& tunnelId) {
    // The stored host is read here, before the task starts, so that the task needs only the
    // wrapper and not configManager.
    const QString stored = storedServerHost(tunnelId, true);
    WireGuard::IWireGuardWrapper* wrapper = wireGuardWrapper.get();
    if (!wrapper) return;
    // The running configuration names the address WireGuard really sends to; the stored one is the fallback.
    runInBackground([wrapper, tunnelId, stored] {
        ConfigTypes::TunnelConfig running;
        QString host;
        // If the read fails or the running peer has no endpoint, host stays empty and the stored
        // one below takes its place.
        if (wrapper->getRunningConfiguration(tunnelId.toStdString(), running)) host = endpointHost(running);
        if (host.isEmpty() && !stored.isEmpty()) {
            host = stored;
            info(QStringLiteral("MainApp: Got server endpoint IP %1 from stored client config for routing exceptions")
                     .arg(host));
        }
        if (host.isEmpty()) {
            warning("MainApp: Could not determine server endpoint IP for routing exceptions");
            return;
        }
        // The pipe is fetched only when it is needed, after the read. If there is none, the task
        // ends without a log line.
        if (const auto pipe = wrapper->getNamedPipeClient())
            routeConnectedServer(*pipe, host, tunnelId, "MainApp: Updated routing exceptions for tunnel %1");
    });
}

// For callers that already know the server's address: neither the running nor the stored
// configuration is consulted, and an empty host does nothing.
void MainApp::routeServerAtEndpoint(const QString& tunnelId, const QString& host) {
    const std::shared_ptr<NamedPipeClientWin> pipe = helperPipe();
    if (host.isEmpty() || !pipe) return;
    runInBackground([pipe, host, tunnelId] {
        routeConnectedServer(*pipe, host, tunnelId, "MainApp: Successfully updated routing exceptions for tunnel %1");
    });
}
