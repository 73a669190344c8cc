#pragma once

#include "UI/ServerOverview/IServerTunnelView.h"

class MainApp;

// The server screens' view of the application core: its device name, the active server tunnel's stored address and
// its running configuration.
class MainAppServerTunnelView : public IServerTunnelView {
public:
    explicit MainAppServerTunnelView(MainApp& app) : app(app) {}

    QString serverName() const override;
    std::optional<QString> serverAddress() const override;
    QString clientTunnelAddress(const QString& publicKey) const override;
    ConnectionProgress connectionProgress(const QString& deviceId) const override;
    void readRunningConfig(RunningConfigRead done) override;

private:
    MainApp& app;
};
