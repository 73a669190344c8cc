#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Connection/ConnectionAttempt.h"
#include "Connection/ConnectionTimers.h"
#include "Connection/DnsCheckResolver.h"
#include "Connection/ISessionServices.h"
#include "Connection/ResponsivenessRule.h"
#include "Signalling/Server.h"

class IConnectionHost;
class IDnsCheckResolver;
class ILatencyProbe;
class INatTraversalControl;
class LinkClock;

// The client's connection engine: for each server one attempt that walks the ladder local network, direct
// address, NAT traversal, relay, and succeeds only when the tunnel's received-byte counter proves a path.
// Every wait runs on the injected clock; every late result re-finds its attempt and is dropped when the
// attempt, its phase run or its token moved on.
class ClientConnectionManager : public QObject {
    Q_OBJECT

public:
    using ConnectionState = ::ConnectionState;
    using ConnectionPhase = ::ConnectionPhase;
    // A server that drops this device ends the connection for good: nothing takes it up again. A switch of this
    // device to server mode ends it on the person's request: no loss to tell of.
    enum class LossCause { TunnelStopped = 0, ServerUnresponsive = 1, DroppedByServer = 2, ModeSwitch = 3 };

    static constexpr int kDefaultPhaseTimeoutMs = 10000;
    static constexpr int kNatPhaseTimeoutMs = 25000;
    static constexpr int kDefaultListenPort = 33535;
    static constexpr int kDefaultServerPort = 51820;
    static constexpr int kRxPollMs = 200;
    static constexpr int kNextPhaseAfterDirectTimeoutMs = 2000;
    static constexpr int kNatTunnelSettleMs = 1500;
    static constexpr int kPortFreeWaitMs = 1000;
    static constexpr int kBackendCheckMs = 250;
    static constexpr int kBackendWaitLimitMs = 12000;
    static constexpr int kNatResponseTimeoutMs = 15000;
    static constexpr int kNatTunnelUpLimitMs = 15000;
    static constexpr int kNatPeerKeepaliveSeconds = 3;
    static constexpr int kRelayTimeoutMs = 30000;
    static constexpr int kResponsivenessCheckMs = ResponsivenessRule::kDefaultCheckMs;
    static constexpr qint64 kHandshakeSilenceSecs = ResponsivenessRule::kDefaultSilenceSecs;
    static constexpr qint64 kSuspectConfirmMs = ResponsivenessRule::kDefaultConfirmMs;
    // A handshake read the helper has not answered by then is given up: the next check asks again.
    static constexpr int kHandshakeReadLimitMs = 10000;
    static constexpr int kDnsCheckDelayMs = 3000;
    static constexpr int kDnsCheckTimeoutMs = 8000;

    ClientConnectionManager(IConnectionHost& host, LinkClock& clock, QObject* parent = nullptr);
    ~ClientConnectionManager() override;

    void connectToServer(const Server& server);
    void cancelConnection(const QString& serverId);
    void cancelAllConnections(const QString& reason);
    void disconnectFromServer(const QString& serverId);
    // Ends a connection the program gave up on (its server stopped answering): not the person's doing, so it is
    // recorded as not user-initiated and completes with the reason given.
    void disconnectAutomatically(const QString& serverId, const QString& reason);

    // Session monitoring: the tunnel's counters and the analytics sink (each optional), the resolver and the web
    // service's domain of the post-connect DNS check (no check without both).
    void setSessionServices(ISessionCounters* counters, ISessionAnalytics* analytics);
    void setDnsCheck(std::shared_ptr<IDnsCheckResolver> resolver, const QString& serviceDomain);
    // Ends a connected session whose tunnel was lost; false when there was none.
    bool handleConnectionLost(const QString& serverId, const QString& reason, LossCause cause);
    // As handleConnectionLost for a tunnel that still runs: it is stopped after one last reading of its counters,
    // and stopped runs once that stop is done (at once when none was started). False, with nothing stopped, when
    // there was no connected session.
    bool handleConnectionLostAndStop(const QString& serverId, const QString& reason, LossCause cause,
                                     std::function<void()> stopped);
    void recordLatencySample(const QString& serverId, double latencyMs);
    void recordConnectionDegradation(const QString& serverId);
    void recordConnectionRecovery(const QString& serverId);
    // Feeds a health-check probe's results of that server into its session statistics.
    void attachLatencyProbe(ILatencyProbe& probe, const QString& serverId);
    // The running session's statistics, when that server has one.
    std::optional<SessionStats> sessionStats(const QString& serverId) const;

    ConnectionState getConnectionState(const QString& serverId) const;
    ConnectionPhase getConnectionPhase(const QString& serverId) const;
    QString getConnectionMessage(const QString& serverId) const;
    bool hasConnectingAttempt() const;

    static QString stateToString(ConnectionState state);
    static QString phaseToString(ConnectionPhase phase);
    // Validation window of a phase; 0 for a phase that has none.
    static int rxValidationWindowMs(ConnectionPhase phase);
    QStringList findLocalNetworkCandidates(const Server& server) const;

    // The server's answer to this device's NAT-traversal request.
    void onNatTraversalResponse(const QString& serverId, bool success, const QString& serverExternalIp,
                                int serverExternalPort);

public slots:
    void onProxyEndpointReceived(QString serverDeviceID, QString endpoint);
    // The application core's answer to getTunnelRxBytesAsync.
    void onTunnelRxBytesReady(QString serverId, qulonglong rxBytes);

signals:
    void connectionStateChanged(QString serverId, ConnectionState state);
    void connectionPhaseChanged(QString serverId, ConnectionPhase phase, QString message);
    void connectionProgress(QString serverId, int progressPercent, QString message);
    void connectionCompleted(QString serverId, bool success, QString message, ConnectionPhase phase);
    // A connected session ended without the user asking.
    void connectionLost(QString serverId, Server server, QString reason, ClientConnectionManager::LossCause cause);
    // A connected server stopped answering its health checks (answering false), or answered again afterwards.
    void serverHealthChanged(QString serverId, bool answering);

private:
    struct RxPoll {
        QString endpoint;
        int elapsedMs = 0;
        int windowMs = 0;
    };
    using Action = std::function<void()>;

    // The ladder.
    ConnectionAttempt* findAttempt(const QString& serverId) const;
    ConnectionAttempt* findActive(const QString& serverId) const;
    bool isSwitchOn(ConnectionPhase phase) const;
    void startConnectionAttempt(ConnectionAttempt& attempt);
    void setPhase(ConnectionAttempt& attempt, ConnectionPhase phase, const QString& message);
    void setState(ConnectionAttempt& attempt, ConnectionState state);
    ConnectionPhase nextEnabledPhase(ConnectionPhase current) const;
    void enterPhase(ConnectionAttempt& attempt, ConnectionPhase phase);
    void progressToNextPhase(ConnectionAttempt& attempt);
    void onPhaseTimeout(const QString& serverId);
    void stopTunnelThenProgress(ConnectionAttempt& attempt);
    void completeConnection(ConnectionAttempt& attempt, bool success, const QString& message);
    void failConnection(ConnectionAttempt& attempt, const QString& reason);
    void cleanupAttemptTunnel(ConnectionAttempt& attempt);
    void releaseAttemptResources(ConnectionAttempt& attempt, bool stopTunnel);
    void releaseTimers(ConnectionAttempt& attempt);
    void abandonNatTraversal(ConnectionAttempt& attempt, bool stopTunnel);
    void restartPhaseTimer(ConnectionAttempt& attempt, int intervalMs);

    // Session monitoring.
    void startSessionStats(ConnectionAttempt& attempt);
    void checkServersResponding();
    void readLastHandshake(ConnectionAttempt& attempt, quint64 check);
    void onLastHandshakeRead(const QString& serverId, quint64 token, quint64 check, std::optional<qint64> handshake);
    void endUnresponsiveSession(ConnectionAttempt& attempt, qint64 silenceSecs);
    // The connected attempt of that server, or nothing after the log line that there was none.
    ConnectionAttempt* connectedAttemptLost(const QString& serverId, const QString& reason, LossCause cause) const;
    void judgeHealthCheck(const QString& serverId, bool replied);
    // What the end of a session reports, taken when it ends; sent once the tunnel's last counters are in.
    struct SessionReport {
        QString serverId;
        QString serverName;
        qint64 durationMs = 0;
        bool userInitiated = false;
        bool isProxy = false;
        std::optional<SessionStats> stats;
        ISessionCounters::Traffic lastRead;
    };
    std::optional<SessionReport> finalizeSessionStats(const ConnectionAttempt& attempt, bool userInitiated);
    void sendSessionReport(const SessionReport& report, std::optional<ISessionCounters::Traffic> finalTraffic);
    // Stops the tunnel; its counters are read once more just before it is taken down, and the report goes out with
    // them when the stop is done (at once, with the last reading, when no stop was started).
    bool stopTunnelThenReport(const QString& serverId, std::optional<SessionReport> report,
                              std::function<void()> stopped);
    void endConnection(const QString& serverId, const QString& message, bool userInitiated);
    // Ends a connected session: released, removed; returns the server it was with.
    Server endSession(ConnectionAttempt& attempt);
    void removeAttempts(const QString& serverId);
    template <typename Record>
    void recordOnSession(const QString& serverId, Record record);
    void scheduleDnsCheck(const ConnectionAttempt& attempt);
    void runDnsCheck(const QString& serverId, const QString& connectionId, int analyticsPhase);
    void onDnsCheckFinished(quint64 checkId, const QString& result);
    bool isSessionStillCurrent(const QString& serverId, const QString& connectionId) const;
    static int analyticsPhase(ConnectionPhase phase);

    // Local network and direct address.
    void tryLocalNetworkConnection(ConnectionAttempt& attempt);
    void tryNextLocalCandidate(ConnectionAttempt& attempt);
    void tryDirectIPConnection(ConnectionAttempt& attempt);
    bool ensureClientConfig(ConnectionAttempt& attempt);
    void startTunnelForEndpoint(ConnectionAttempt& attempt, const QString& endpoint);
    void startRxValidation(ConnectionAttempt& attempt, const QString& endpoint, int elapsedMs);
    void onRxValidationTimeout(ConnectionAttempt& attempt, const RxPoll& poll);

    // NAT traversal and relay.
    void tryNATTraversalConnection(ConnectionAttempt& attempt);
    void onTunnelStartedBeforeNatTraversal(const QString& serverId, quint64 token, bool ok, const QString& error);
    int configuredListenPort() const;
    // Reads the running tunnel's listen port off the GUI thread, then frees it for the traversal.
    void beginNatTraversalOnRunningPort(ConnectionAttempt& attempt, const QString& requester);
    void beginNatTraversalStun(ConnectionAttempt& attempt, INatTraversalControl* nat, int localPort);
    // The traversal's tunnel is down (or would not go): the STUN steps follow once its port is free.
    void holdNatTraversal(ConnectionAttempt& attempt, INatTraversalControl* nat, int localPort, bool prepared);
    void performNatTraversalSteps(const QString& serverId, INatTraversalControl* nat, int localPort, quint64 stunToken);
    void onNatTraversalStunResult(const QString& serverId, quint64 stunToken, INatTraversalControl* nat, int localPort,
                                  qint64 startedAtMs, bool ok, const QString& externalIp, int externalPort);
    void sendNatTraversalRequest(ConnectionAttempt& attempt, const QString& externalIp, int externalPort,
                                 int localPort);
    void onNatResponseTimeout(const QString& serverId);
    void sendWhenBackendConnected(ConnectionAttempt& attempt, const QString& what, Action send, Action giveUp);
    void scheduleBackendCheck(const QString& serverId, PhaseStamp stamp, const QString& what, Action send,
                              Action giveUp, int waitedMs);
    void configureTunnelForNatTraversal(ConnectionAttempt& attempt, const QString& serverExternalIp,
                                        int serverExternalPort);
    void onNatTunnelUpdated(const QString& serverId, quint64 token, const QString& endpoint, bool ok);
    void onNatTunnelUpLimit(const QString& serverId, quint64 token);
    bool releaseNatTraversalHold(ConnectionAttempt& attempt);
    void endHeldNatTraversal(INatTraversalControl* nat, const QString& serverId);
    void tryProxyFallbackConnection(ConnectionAttempt& attempt);
    void onRelayTunnelStarted(const QString& serverId, const QString& endpoint, PhaseStamp stamp, bool ok,
                              const QString& error);

    struct DnsCheck {
        QString serverId;
        QString connectionId;
        int analyticsPhase = 0;
        qint64 startedAtMs = 0;
        bool timedOut = false;
        LinkTimer* limit = nullptr;
        std::unique_ptr<IDnsCheckLookup> lookup;
    };

    IConnectionHost& host;
    ConnectionTimers timers;
    const ResponsivenessRule responsiveness;
    std::unique_ptr<LinkTimer> responsivenessTimer;
    // Each check is numbered; it ends at most one session, whenever its reads are answered.
    quint64 responsivenessCheckCounter = 0;
    quint64 checkThatEndedASession = 0;
    quint64 handshakeReadTokenCounter = 0;
    ISessionCounters* counters = nullptr;
    ISessionAnalytics* analytics = nullptr;
    std::shared_ptr<IDnsCheckResolver> dnsResolver;
    QString dnsCheckDomain;
    std::map<quint64, DnsCheck> dnsChecks;
    quint64 dnsCheckCounter = 0;
    std::vector<std::unique_ptr<ConnectionAttempt>> attempts;
    std::map<QString, RxPoll> rxPolls;
    quint64 stunTokenCounter = 0;
    quint64 endpointUpdateTokenCounter = 0;
    quint64 tunnelStartTokenCounter = 0;
    quint64 natTraversalHolder = 0;
    quint64 phaseSerialCounter = 0;
};
