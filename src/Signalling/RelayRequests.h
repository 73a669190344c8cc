#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <nlohmann/json_fwd.hpp>

class IRendezvousHost;

// The relay offer over the signalling link. A client asks the service for a relay towards one of its
// servers; the service tells both devices the relay's ports. A client takes an offer only for a request it
// has out, and a server re-points only a peer of its own clients.
class RelayRequests : public QObject {
    Q_OBJECT

public:
    static constexpr int kServerPeerKeepaliveSeconds = 7;

    explicit RelayRequests(IRendezvousHost& host, QObject* parent = nullptr) : QObject(parent), host(host) {}

    void sendProxyRequest(const QString& serverDeviceId);
    void handleProxyResponse(const nlohmann::json& payload);

signals:
    void proxyEndpointReceived(QString serverDeviceID, QString endpoint);
    // The server pointed its client's peer at the relay's endpoint for that client.
    void clientRelayEstablished(QString clientDeviceID, QString endpoint);

private:
    IRendezvousHost& host;
    // Lower-case ids of the servers this client asked a relay for and got no offer yet.
    QSet<QString> pendingServers;
};
