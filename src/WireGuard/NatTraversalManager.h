#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Signalling/LinkClock.h"
#include "Utils/CriticalErrorType.h"
#include "WireGuard/ServerMapping.h"

class QHostAddress;
class QUdpSocket;

namespace WireGuard {

class INatTraversalHost;
class IWireGuardWrapper;
class NetworkAddressManager;

struct StunServer {
    QString host;
    int port = 0;
};

// The program's NAT-traversal engine: its STUN client (through the helper from the tunnel's own socket
// first, else from a socket of its own), the server's mapping of its listen port, and the client's keep-alive
// of a NAT mapping while a traversal is arranged. The STUN queries block: run them off the GUI thread.
class NatTraversalManager : public QObject {
    Q_OBJECT
public:
    static constexpr int kStunBudgetMs = 7000;
    static constexpr int kStunReplyWaitMs = 5000;
    static constexpr int kStunShortWaitMs = 750;
    static constexpr int kSlowHelperMs = 2500;
    static constexpr int kKeepAliveIntervalMs = 5000;
    static constexpr int kSafetyTimeoutMs = 25000;
    static constexpr int kMappingIntervalMs = 20000;
    static constexpr int kMostSkippedTicks = 5;

    using ErrorReporter =
        std::function<void(CriticalErrorType type, const QString& message, const QMap<QString, QString>& context)>;

    // servers: the deployment's STUN servers, tried in order. Every timer and the mapping's time stamps run on
    // clock (the system's when none is given).
    NatTraversalManager(IWireGuardWrapper* wrapper, NetworkAddressManager* addressManager,
                        std::vector<StunServer> servers, QObject* parent = nullptr,
                        std::shared_ptr<LinkClock> clock = nullptr);
    ~NatTraversalManager() override;

    // The application core; without one, traversals cannot take a tunnel down and the mapping is not kept.
    // Starts the 20 s mapping timer.
    void setHost(INatTraversalHost* owner);
    // Where crash reports go; the process's crash reporter by default.
    void setErrorReporter(ErrorReporter reporter) { reportError = std::move(reporter); }

    static QByteArray buildStunBindingRequest();
    // Reads the first IPv4 MAPPED-ADDRESS or XOR-MAPPED-ADDRESS of a Binding success response; an attribute
    // that runs past the datagram ends the scan.
    static bool parseStunResponse(const QByteArray& datagram, QString* externalIp, int* externalPort);
    // True when the datagram answers the request: success type, magic cookie and transaction id.
    static bool isAnswerTo(const QByteArray& request, const QByteArray& datagram);

    // resolutionError, when given, gets the reason a host name did not resolve (empty when it did).
    bool queryStunServer(const QString& host, int stunPort, int localPort, QString* externalIp, int* externalPort,
                         int budgetMs, QString* resolutionError = nullptr);
    // Runs on a pool thread: whatever it needs of the application (the operation mode for its report) is given
    // by the caller, and it keeps nothing of the walk in the object.
    bool performStunRequest(int localPort, QString* externalIp, int* externalPort, const QString& operationMode = {});
    std::vector<std::string> queryStunServersViaHelper(int localPort, bool askAllServers);
    bool stunViaHelper(const QString& host, int stunPort, int localPort, QString* externalIp, int* externalPort);

    // The server's own mapping, kept from the answers of queryStunServersViaHelper. done runs once the probe
    // under way (this one or an earlier one) has been applied.
    void refreshServerMapping(int port, bool askAllServers, std::function<void()> done);
    void applyServerMappingAnswers(int port, const std::vector<std::string>& answers);
    bool hasFreshServerMapping(int port) const;
    void forgetServerMapping();
    static ServerMapping classifyServerMapping(const std::vector<std::string>& answers, const ServerMapping& previous,
                                               int localPort, qint64 nowMs);

    // A client's traversal: the running tunnel goes down so that its listen port is free; the traversal ends
    // with cleanupAfterNatTraversal, which brings the stopped tunnel back when asked to.
    // The tunnel's stop and its restart run off the GUI thread; done gets the outcome on it (false also when the
    // traversal was ended while the tunnel went down). A traversal asked for while a tunnel is coming back waits
    // for it.
    void prepareForNatTraversal(int localPort, std::function<void(bool)> done);
    void cleanupAfterNatTraversal(bool success, bool restoreTunnel);
    bool isNatTraversalActive() const { return natTraversalActive; }
    // The tunnel the traversal took down (a client tunnel under its server's id) until it is back; else empty.
    QString getDeactivatedTunnelId() const { return deactivatedTunnelId; }

    // The keep-alive datagram towards target every 5 s from localPort, and the 25 s safety timer that ends a
    // traversal nobody ended, restoring the stopped tunnel, and then tells the owner through safetyExpired. A
    // target given by name is looked up on Qt's lookup thread; nothing is sent until it answers, and a name
    // without an IPv4 address or a send that fails is logged.
    bool startUdpKeepAlive(int localPort, const QString& targetHost, int targetPort,
                           std::function<void()> safetyExpired);
    void stopUdpKeepAlive();

    ServerMapping serverMapping;

private:
    void onServerMappingTimer();
    void probeServerMappingOfPort(int listenPort);
    // The tunnel taken down by prepareForNatTraversal is up again: forget it and tell the host.
    void tunnelBackAfterNatTraversal(const QString& tunnelId);
    struct TakeDown {
        QString tunnelId;
        bool clientTunnel = false;
        quint64 run = 0;
    };
    void finishTunnelTakeDown(const TakeDown& takeDown, bool stopped, const QString& error,
                              const std::function<void(bool)>& done);
    void finishTunnelRestore(const QString& tunnelId, bool afterSuccess, bool restored);
    void reportFailedRestore(const QString& tunnelId);
    void lookUpKeepAliveTarget(const QString& name);
    bool ownSocketQuery(const QString& host, int stunPort, int localPort, QString* externalIp, int* externalPort,
                        int waitMs, QString* resolutionError);
    // The first IPv4 address of a host name (an address text needs no lookup, which can stall for seconds).
    static bool resolveIpv4(const QString& host, QHostAddress& server, QString* error);

    std::shared_ptr<LinkClock> clock;
    bool probeInFlight = false;
    bool listenPortQueryInFlight = false;
    std::vector<std::function<void()>> pendingMappingCallbacks;
    std::unique_ptr<LinkTimer> mappingTimer;
    int emptyProbeCount = 0;
    int skipTicks = 0;
    IWireGuardWrapper* wrapper;
    NetworkAddressManager* addressManager;
    INatTraversalHost* host = nullptr;
    std::vector<StunServer> stunServers;
    bool natTraversalActive = false;
    // Counts traversals begun and ended: a take-down that finishes after its traversal ended is told so.
    quint64 traversalRun = 0;
    bool tunnelDeactivated = false;
    bool restoreInFlight = false;
    std::function<void()> deferredPreparation;
    QString deactivatedTunnelId;
    bool deactivatedClientTunnel = false;
    std::unique_ptr<LinkTimer> keepAliveTimer;
    QUdpSocket* keepAliveSocket = nullptr;
    QHostAddress keepAliveTarget;
    int keepAliveLookupId = -1;
    std::unique_ptr<LinkTimer> safetyTimer;
    ErrorReporter reportError;
};

}  // namespace WireGuard
