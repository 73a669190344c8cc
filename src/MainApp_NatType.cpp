#include "MainApp.h"
#include "MainAppLog.h"
#include "Signalling/LinkClock.h"
#include "WireGuard/IWireGuardWrapper.h"
#include "WireGuard/NatTypeCheckManager.h"
#include "WireGuard/NetworkChangeMonitor.h"

using namespace MainAppLog;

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
    if (natTypeCheck) natTypeCheck->onNetworkChange();
}

// No connection attempt or NAT traversal runs in the program yet.
bool MainApp::isConnectionOrTraversalActive() const { return false; }

void MainApp::onNatTypeChanged() {
    // A client keeps the record for its next announcement; only a server publishes its NAT type at once.
    if (operationMode == "server") emit deviceModeRepublishRequested("server");
}
