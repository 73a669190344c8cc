#pragma once

#include <QMap>
#include <vector>

#include "UI/ServerOverview/IServerTunnelView.h"

// A server tunnel as the screens read it; each field set by the test. A held read waits for answerHeld, as the
// helper's answer comes back later on the GUI thread.
struct FakeServerTunnelView : IServerTunnelView {
    QString name;
    std::optional<QString> address;
    QMap<QString, QString> clientAddresses;      // by Base64 public key
    QMap<QString, ConnectionProgress> attempts;  // by device id
    std::optional<ConfigTypes::TunnelConfig> running;
    bool hold = false;
    std::vector<RunningConfigRead> held;

    QString serverName() const override { return name; }
    std::optional<QString> serverAddress() const override { return address; }
    QString clientTunnelAddress(const QString& publicKey) const override { return clientAddresses.value(publicKey); }
    ConnectionProgress connectionProgress(const QString& deviceId) const override { return attempts.value(deviceId); }
    void readRunningConfig(RunningConfigRead done) override {
        if (hold)
            held.push_back(std::move(done));
        else
            done(running);
    }
    // Answers the oldest held read with what the tunnel runs now.
    void answerHeld() {
        const RunningConfigRead done = held.front();
        held.erase(held.begin());
        done(running);
    }
};

inline ConfigTypes::KeyBytes keyOf(std::uint8_t fill) { return ConfigTypes::KeyBytes(32, fill); }
