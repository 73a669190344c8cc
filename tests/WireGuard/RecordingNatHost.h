#pragma once

#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "WireGuard/INatTraversalHost.h"

namespace QuillmereTest {

// The application core as the NAT-traversal manager sees it: state set by the test, marks and probes recorded.
// A probe is answered when the test calls answerProbe.
class RecordingNatHost : public WireGuard::INatTraversalHost {
public:
    QString mode = QStringLiteral("server");
    bool tunnelActive = true;
    bool beingStopped = false;
    QString tunnelId = QStringLiteral("server-tunnel");
    QString serverId;
    int listenPort = 51820;
    QStringList marks;
    struct Probe {
        int port;
        bool askAllServers;
        std::function<void(std::vector<std::string>)> done;
    };
    std::vector<Probe> probes;

    QString operationMode() const override { return mode; }
    bool isTunnelActive() const override { return tunnelActive; }
    bool isTunnelBeingStopped() const override { return beingStopped; }
    QString activeTunnelId() const override { return tunnelId; }
    QString activeServerId() const override { return serverId; }
    void activeTunnelListenPort(const QString&, std::function<void(std::optional<int>)> done) override {
        done(listenPort > 0 ? std::optional<int>(listenPort) : std::nullopt);
    }
    void markTunnelInactiveForNatTraversal(const QString& id, bool clientTunnel) override {
        marks << QStringLiteral("inactive %1 %2").arg(id).arg(clientTunnel);
    }
    void markTunnelActiveAfterNatTraversal(const QString& id, bool clientTunnel) override {
        marks << QStringLiteral("active %1 %2").arg(id).arg(clientTunnel);
    }
    // Helper calls run at once, or wait in heldCalls while holdHelperCalls is set.
    bool holdHelperCalls = false;
    std::vector<std::function<void()>> heldCalls;
    void runHelperCall(std::function<void()> work, std::function<void()> done) override {
        const auto call = [work = std::move(work), done = std::move(done)] {
            work();
            done();
        };
        if (holdHelperCalls)
            heldCalls.push_back(call);
        else
            call();
    }
    void probeServerMappingAsync(int port, bool askAllServers,
                                 std::function<void(std::vector<std::string>)> done) override {
        probes.push_back({port, askAllServers, std::move(done)});
    }

    void answerProbe(std::vector<std::string> answers) {
        auto done = std::move(probes.back().done);
        done(std::move(answers));
    }
};

// A traversal's take-down of the tunnel as the recording host runs it: at once, so its answer is there on return.
template <typename Engine>
bool takeTunnelDown(Engine& engine, int localPort) {
    std::optional<bool> prepared;
    engine.prepareForNatTraversal(localPort, [&prepared](bool ok) { prepared = ok; });
    return prepared.value_or(false);
}

}  // namespace QuillmereTest
