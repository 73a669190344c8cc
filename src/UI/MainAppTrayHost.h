#pragma once

#include "UI/Tray/ITrayHost.h"

class MainApp;

// The application core as the tray sees it.
class MainAppTrayHost : public ITrayHost {
public:
    explicit MainAppTrayHost(MainApp* mainApp, QObject* parent = nullptr);

    bool isTunnelActive() const override;
    QString operationMode() const override;
    void connectTunnel() override;
    void disconnectTunnel() override;
    // Runs the application core's shutdown (every tunnel deactivated and the helper reset, each helper call
    // bounded by the pipe's time limits) before the event loop is asked to end.
    void quit() override;

private:
    MainApp* mainApp;
};
