/*
 * Forwards the core's tunnel and mode signals to the tray, and the tray's questions and commands
 * to the core.
 */
#include "UI/MainAppTrayHost.h"

#include <QCoreApplication>

#include "MainApp.h"

MainAppTrayHost::MainAppTrayHost(MainApp* app, QObject* parent) : ITrayHost(parent), mainApp(app) {
    connect(mainApp, &MainApp::tunnelStatusChanged, this, &ITrayHost::tunnelStatusChanged);
    connect(mainApp, &MainApp::operationModeChanged, this, &ITrayHost::operationModeChanged);
}

bool MainAppTrayHost::isTunnelActive() const { return mainApp->isTunnelActive(); }

QString MainAppTrayHost::operationMode() const { return mainApp->getOperationMode(); }

void MainAppTrayHost::connectTunnel() { mainApp->createTunnel(); }

void MainAppTrayHost::disconnectTunnel() { mainApp->stopTunnel(); }

void MainAppTrayHost::quit() {
    // Called before quit, so the shutdown work is done while the event loop has not yet been told
    // to end.
    mainApp->handleAppAboutToQuit();
    QCoreApplication::quit();
}
