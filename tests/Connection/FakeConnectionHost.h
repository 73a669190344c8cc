/*
 * Stands in for the parts a connection attempt drives: host, NAT traversal and signalling link,
 * all under the test's control. Calls are mostly recorded in lists, and their return values come
 * from public fields the test sets beforehand. Tunnel starts, counted stops, STUN requests and, by
 * default, endpoint updates park their callbacks in queues, so nothing finishes until the test
 * completes the entry. The host owns the other two fakes and hands out pointers to them, which
 * stay valid only as long as it lives.
 */
#pragma once

#include <QMap>
#include <QStringList>
#include <deque>
#include <optional>
#include <set>

#include "Connection/IConnectionHost.h"
#include "Connection/IConnectionSignalling.h"
#include "Connection/INatTraversalControl.h"
#include "Signalling/Server.h"

// The NAT-traversal engine as the ladder drives it, recording each call.
class FakeNatTraversal : public INatTraversalControl {
public:
    bool prepareResult = true;
    // While set, a take-down waits in pendingPrepare for the test to answer it.
    bool holdPrepare = false;
    // Holds one callback: a second held take-down replaces the first.
    std::function<void(bool)> pendingPrepare;
    bool active = false;
    QString deactivated;
    QStringList calls;

    void prepareForNatTraversal(int port, std::function<void(bool)> done) override {
        calls << QStringLiteral("prepare %1").arg(port);
        // Set before the callback runs or is parked, so natTraversalActive() is already true
        // inside it and while a held take-down waits.
        if (prepareResult) active = true;
        if (holdPrepare)
            pendingPrepare = std::move(done);
        else
            done(prepareResult);
    }
    bool startUdpKeepAlive(int port) override {
        calls << QStringLiteral("keepalive %1").arg(port);
        return true;
    }
    void stopUdpKeepAlive() override { calls << "stop keepalive"; }
    void cleanupAfterNatTraversal(bool success, bool restore) override {
        calls << QStringLiteral("cleanup %1 %2").arg(success).arg(restore);
        active = false;
    }
    bool natTraversalActive() const override { return active; }
    QString deactivatedTunnelId() const override { return deactivated; }
};

class FakeSignallingLink : public IConnectionSignalling {
public:
    bool linkReady = true;
    // Only the return value changes; a refused request still appears in sent.
    bool sendAccepted = true;
    QStringList sent;

    bool isLinkReady() const override { return linkReady; }
    bool sendNatTraversalRequest(const QString& serverId, const QString& ip, int port, int localPort) override {
        sent << QStringLiteral("NAT %1 %2:%3 %4").arg(serverId, ip).arg(port).arg(localPort);
        return sendAccepted;
    }
    void sendProxyRequest(const QString& serverId) override { sent << QStringLiteral("PROXY %1").arg(serverId); }
};

// The application core with tunnels that start and stop only when the test says so.
class FakeConnectionHost : public IConnectionHost {
public:
    struct PendingStart {
        QString serverId;
        TunnelResult done;
    };
    struct EndpointUpdate {
        QString endpoint;
        int keepalive = 0;
        int listenPort = 0;
        TunnelResult done;
    };

    std::set<QString> configs;
    bool setupResult = true;
    bool endpointResult = true;
    QStringList endpoints;
    std::deque<PendingStart> starts;
    QStringList stops;
    std::deque<std::function<void()>> stopDone;
    // The counters a counted stop reads just before it takes the tunnel down; none when absent.
    QMap<QString, ISessionCounters::Traffic> finalTraffic;
    bool tunnelActive = false;
    std::optional<int> runningListenPort;
    QStringList rxQueries;
    // Filled in step with stunPorts: until the test removes entries, the callback at an index
    // belongs to the port at the same index.
    std::deque<StunResult> stunQueries;
    QList<int> stunPorts;
    bool tunnelUpdateResult = true;
    std::deque<EndpointUpdate> tunnelUpdates;
    // Calls back before returning, as a tunnel layer that finishes at once would.
    std::optional<bool> tunnelUpdateAnswersAtOnce;
    FakeNatTraversal nat;
    bool hasNat = true;
    FakeSignallingLink link;
    bool hasLink = true;
    QMap<QString, QVariant> settings;
    QList<LocalNetwork> networks{{"192.168.1.5", "255.255.255.0"}};

    bool hasClientConfigForServer(const QString& id) const override { return configs.count(id) != 0; }
    bool setupClientTunnel(const QString& id, const ConfigTypes::ClientConfig&) override {
        if (setupResult) configs.insert(id);
        return setupResult;
    }
    void associateDeviceWithPeer(const QString&, std::uint64_t) override {}
    bool updateServerEndpoint(const QString&, const QString& endpoint) override {
        endpoints << endpoint;
        return endpointResult;
    }
    void startClientTunnel(const QString& id, TunnelResult done) override { starts.push_back({id, std::move(done)}); }
    // The id is recorded even when no tunnel is active, but then the call returns false and done
    // is dropped. Otherwise the tunnel counts as down at once, and only the callback waits for
    // finishStop(). A stop without a callback queues nothing. One flag serves all ids, so stopping
    // any id takes the tunnel down.
    bool stopClientTunnel(const QString& id, std::function<void()> done) override {
        stops << id;
        if (!tunnelActive) return false;
        tunnelActive = false;
        if (done) stopDone.push_back(std::move(done));
        return true;
    }
    bool stopClientTunnelCounted(const QString& id,
                                 std::function<void(std::optional<ISessionCounters::Traffic>)> done) override {
        // Read at the time of the call, so changing finalTraffic before finishStop() does not
        // alter what the callback receives.
        const auto reading = finalTraffic.contains(id) ? std::optional(finalTraffic.value(id)) : std::nullopt;
        return stopClientTunnel(id, [done, reading] { done(reading); });
    }
    bool isTunnelActive() const override { return tunnelActive; }
    QString activeServerId() const override { return {}; }
    void activeTunnelListenPort(const QString&, std::function<void(std::optional<int>)> done) override {
        done(runningListenPort);
    }
    void getTunnelRxBytesAsync(const QString& id) override { rxQueries << id; }
    void performStunRequestAsync(int port, StunResult done) override {
        stunPorts << port;
        stunQueries.push_back(std::move(done));
    }
    bool updateTunnelEndpointForConnection(const Server&, const QString& endpoint, int keepalive, int listenPort,
                                           TunnelResult done) override {
        // The callback gets this value while the caller is still inside the call, and nothing is
        // queued. The return value is set separately, so an accepted update can still report
        // failure.
        if (tunnelUpdateAnswersAtOnce) {
            done(*tunnelUpdateAnswersAtOnce, {});
            return tunnelUpdateResult;
        }
        // Queued even when tunnelUpdateResult is false, so a test can inspect the arguments of a
        // rejected update.
        tunnelUpdates.push_back({endpoint, keepalive, listenPort, std::move(done)});
        return tunnelUpdateResult;
    }
    INatTraversalControl* natTraversal() override { return hasNat ? &nat : nullptr; }
    IConnectionSignalling* signalling() override { return hasLink ? &link : nullptr; }
    QVariant setting(const QString& key) const override { return settings.value(key); }
    QList<LocalNetwork> localNetworks() const override { return networks; }

    // Completes the oldest tunnel start.
    void finishStart(bool ok, const QString& error = {}) {
        // Needs a pending start. The entry leaves the queue before its callback runs, so a
        // callback that starts another tunnel or finishes the next one finds the queue consistent.
        PendingStart start = std::move(starts.front());
        starts.pop_front();
        // Set before the callback, which may ask isTunnelActive(). A failed start leaves the flag
        // as it was.
        if (ok) tunnelActive = true;
        start.done(ok, error);
    }
    // Completes the oldest tunnel stop that has a callback.
    void finishStop() {
        // Needs a queued callback. The tunnel has been inactive since the stop call, so this only
        // delivers the notice, and removing it first lets the callback request another stop.
        std::function<void()> done = std::move(stopDone.front());
        stopDone.pop_front();
        done();
    }
};
