#pragma once

#include <QString>
#include <optional>
#include <utility>

#include "UI/ServerOverview/IServerTunnelView.h"

// The server's tunnel as the overview benchmarks show it: a fixed name and address, no client addresses, no
// connection under way and no running configuration to read.
struct StaticServerTunnel : IServerTunnelView {
    explicit StaticServerTunnel(QString address = QStringLiteral("10.8.0.1/24")) : address(std::move(address)) {}
    QString serverName() const override { return QStringLiteral("Bench-Server"); }
    std::optional<QString> serverAddress() const override { return address; }
    QString clientTunnelAddress(const QString&) const override { return {}; }
    ConnectionProgress connectionProgress(const QString&) const override { return {}; }
    void readRunningConfig(RunningConfigRead done) override { done(std::nullopt); }

    QString address;
};
