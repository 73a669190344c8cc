#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "WireGuard/ServerMapping.h"

class QHostAddress;
class QUdpSocket;

namespace WireGuard {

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

    // servers: the deployment's STUN servers, tried in order.
    NatTraversalManager(IWireGuardWrapper* wrapper, NetworkAddressManager* addressManager,
                        std::vector<StunServer> servers, QObject* parent = nullptr);
    ~NatTraversalManager() override;

    static QByteArray buildStunBindingRequest();
    // Reads the first IPv4 MAPPED-ADDRESS or XOR-MAPPED-ADDRESS of a Binding success response; an attribute
    // that runs past the datagram ends the scan.
    static bool parseStunResponse(const QByteArray& datagram, QString* externalIp, int* externalPort);
    // True when the datagram answers the request: success type, magic cookie and transaction id.
    static bool isAnswerTo(const QByteArray& request, const QByteArray& datagram);

    bool queryStunServer(const QString& host, int stunPort, int localPort, QString* externalIp, int* externalPort,
                         int budgetMs);
    bool performStunRequest(int localPort, QString* externalIp, int* externalPort);
    std::vector<std::string> queryStunServersViaHelper(int localPort, bool askAllServers);
    bool stunViaHelper(const QString& host, int stunPort, int localPort, QString* externalIp, int* externalPort);

    // The server's own mapping, kept from the answers of queryStunServersViaHelper.
    void applyServerMappingAnswers(int port, const std::vector<std::string>& answers);
    bool hasFreshServerMapping(int port) const;
    void forgetServerMapping();
    static ServerMapping classifyServerMapping(const std::vector<std::string>& answers, const ServerMapping& previous,
                                               int localPort, qint64 nowMs);

    // The keep-alive datagram towards target every 5 s from localPort, and the 25 s safety timer that calls
    // safetyExpired (the owner ends the traversal and restores the tunnel there).
    bool startUdpKeepAlive(int localPort, const QString& targetHost, int targetPort,
                           std::function<void()> safetyExpired);
    void stopUdpKeepAlive();

    ServerMapping serverMapping;

private:
    bool ownSocketQuery(const QString& host, int stunPort, int localPort, QString* externalIp, int* externalPort,
                        int waitMs);
    // The first IPv4 address of a host name (an address text needs no lookup, which can stall for seconds).
    bool resolveIpv4(const QString& host, QHostAddress& server);

    IWireGuardWrapper* wrapper;
    NetworkAddressManager* addressManager;
    std::vector<StunServer> stunServers;
    QElapsedTimer mappingClock;
    int emptyProbeCount = 0;
    QTimer* keepAliveTimer = nullptr;
    QUdpSocket* keepAliveSocket = nullptr;
    QTimer* safetyTimer = nullptr;
    QString lastStunError;
    QString lastStunServer;
};

}  // namespace WireGuard
