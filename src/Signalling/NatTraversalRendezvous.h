#pragma once

#include <QObject>
#include <QString>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "WireGuard/ServerMapping.h"

class IRendezvousHost;

// Both sides of the NAT-traversal rendezvous over the signalling link. The client offers the public
// endpoint of its tunnel socket; the server refreshes its own mapping, points the client's peer at the
// client's endpoint and answers with its mapping; the client hands the answer to its connection ladder.
class NatTraversalRendezvous : public QObject {
    Q_OBJECT

public:
    static constexpr int kServerPeerKeepaliveSeconds = 7;

    explicit NatTraversalRendezvous(IRendezvousHost& host, QObject* parent = nullptr) : QObject(parent), host(host) {}

    // False when nothing was sent: the link is down, or the client has no public address to offer, which
    // the server could not punch towards.
    bool sendNatTraversalRequest(const QString& serverDeviceId, const QString& externalIp, int externalPort,
                                 int listeningPort);
    void handleNatTraversalRequest(const nlohmann::json& payload);
    void handleNatTraversalResponse(const nlohmann::json& payload);

signals:
    // The server pointed its client's peer at the client's mapping and answered.
    void clientTraversalAnswered(QString clientDeviceID, QString endpoint);

private:
    void refreshMappingForRequest(const QString& requestId, const QString& clientId, const QString& serverId,
                                  const QString& clientEndpoint, std::optional<int> listenPort);
    void answerNatTraversalRequest(const QString& requestId, const QString& clientId, const QString& serverId,
                                   const QString& clientEndpoint, int listenPort);
    // Once the client's peer points at its endpoint (or could not be pointed there).
    void answerWithMapping(const QString& requestId, const QString& clientId, const QString& serverId,
                           const QString& clientEndpoint, const WireGuard::ServerMapping& mapping, bool peerUpdated);
    void sendNatTraversalResponse(const QString& requestId, const QString& clientId, const QString& serverId,
                                  bool success, const QString& error, const QString& externalIp = {},
                                  int externalPort = 0);

    IRendezvousHost& host;
};
