#include <QtConcurrent/QtConcurrentRun>

#include "MainApp.h"
#include "MainAppLog.h"
#include "Signalling/LinkClock.h"
#include "Signalling/WebSocketManager.h"
#include "Utils/BlockingWork.h"
#include "Utils/DeploymentSettings.h"
#include "WireGuard/IWireGuardWrapper.h"
#include "WireGuard/NatTraversalManager.h"
#include "WireGuard/NatTypeCheckManager.h"
#include "WireGuard/NetworkChangeMonitor.h"
#include "WireGuard/WireGuardWrapperBase.h"

void MainApp::startNatTypeChecks() {
    const auto clock = environment.timerClock ? environment.timerClock : std::make_shared<SystemLinkClock>();
    WireGuard::NatTypeCheckManager::Host host;
    host.shuttingDown = [this] { return shuttingDown.load(); };
    host.servicesPresent = [this] { return wireGuardWrapper && networkAddressManager; };
    host.helperReady = [this] { return helperInitialized.load() && !helperInitializationInProgress.load(); };
    host.connectionWorkActive = [this] { return isConnectionOrTraversalActive(); };
    // The wrapper outlives the check: shutdown waits for it before the wrapper goes.
    host.checkNatType = [this] { return wireGuardWrapper->checkNatType(); };
    natTypeCheck = new WireGuard::NatTypeCheckManager(clock, networkAddressManager, std::move(host), this);
    connect(natTypeCheck, &WireGuard::NatTypeCheckManager::natTypeChanged, this, &MainApp::onNatTypeChanged);
    if (environment.makeNetworkChangeMonitor) {
        networkChangeMonitor = environment.makeNetworkChangeMonitor(this);
        connect(networkChangeMonitor, &WireGuard::NetworkChangeMonitor::majorNetworkChange, this,
                &MainApp::onMajorNetworkChange);
        networkChangeMonitor->start();
    }
    // Usually the helper is still being initialised when this first countdown ends; an applied initialisation
    // result arms it again.
    natTypeCheck->scheduleCheck();
}

void MainApp::onMajorNetworkChange() {
    MainAppLog::info(QStringLiteral("NetworkAddressManager: Detected network change via unified monitor"));
    if (natTypeCheck) natTypeCheck->onNetworkChange();
    // The server's public mapping may have moved with the network.
    if (natTraversalManager) natTraversalManager->forgetServerMapping();
    // A link that survives the change would otherwise announce the old address until the next half-hourly ask.
    refreshPublicAddress();
    if (auto* base = dynamic_cast<WireGuard::WireGuardWrapperBase*>(wireGuardWrapper.get()))
        base->handleNetworkChange();
    if (webSocketManager) webSocketManager->handleNetworkChange();
}

void MainApp::onNatTypeChanged() {
    // A client keeps the record for its next announcement; only a server publishes its NAT type at once.
    if (operationMode == "server") emit deviceModeRepublishRequested("server");
}

void MainApp::createNatTraversalManager() {
    std::vector<WireGuard::StunServer> servers;
    for (const QString& server : DeploymentSettings::instance().stunServers()) {
        const qsizetype colon = server.lastIndexOf(':');
        servers.push_back({server.left(colon), server.mid(colon + 1).toInt()});
    }
    natTraversalManager = new WireGuard::NatTraversalManager(wireGuardWrapper.get(), networkAddressManager.get(),
                                                             std::move(servers), this);
}

// Shutdown waits for tracked tasks before the wrapper and the NAT-traversal manager go.
void MainApp::performStunRequestAsync(
    int localPort, std::function<void(bool ok, const QString& mappedAddress, int mappedPort)> callback) {
    const QPointer<MainApp> self(this);
    // The mode is the GUI thread's: read here, handed to the walk.
    const QString mode = operationMode;
    trackBackgroundTask(QtConcurrent::run(BlockingWork::pool(), [self, localPort, callback, mode] {
        if (!self || self->shuttingDown) return;
        bool ok = false;
        QString address;
        int port = 0;
        if (self->natTraversalManager)
            ok = self->natTraversalManager->performStunRequest(localPort, &address, &port, mode);
        QMetaObject::invokeMethod(
            self.data(),
            [self, callback, ok, address, port] {
                if (self && !self->shuttingDown) callback(ok, address, port);
            },
            Qt::QueuedConnection);
    }));
}

void MainApp::probeServerMappingAsync(int port, bool askAllServers,
                                      std::function<void(std::vector<std::string> endpoints)> callback) {
    const QPointer<MainApp> self(this);
    trackBackgroundTask(QtConcurrent::run(BlockingWork::pool(), [self, port, askAllServers, callback] {
        if (!self || self->shuttingDown) return;
        std::vector<std::string> endpoints;
        if (self->natTraversalManager)
            endpoints = self->natTraversalManager->queryStunServersViaHelper(port, askAllServers);
        QMetaObject::invokeMethod(
            self.data(),
            [self, callback, endpoints = std::move(endpoints)] {
                if (self && !self->shuttingDown) callback(endpoints);
            },
            Qt::QueuedConnection);
    }));
}
