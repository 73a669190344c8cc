#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <vector>

#include "Signalling/ConnectionRequestHandler.h"
#include "Signalling/ConnectionRequester.h"
#include "Signalling/DeviceModeAnnouncer.h"
#include "Signalling/DomainRule.h"
#include "Signalling/ISignallingMessageHandler.h"
#include "Signalling/ListChangeSummary.h"
#include "Signalling/PeerInfo.h"
#include "Signalling/PeerListUpdates.h"
#include "Signalling/Server.h"

class IContactHost;
class NatTraversalRendezvous;
class RelayRequests;

// How the user's devices get in contact over the signalling link: server and peer lists, connection
// requests and answers, peer removal, errors, geolocation and the device mode announcement. Lists and
// locations are taken only when they are about this device.
class ContactHandler : public QObject, public ISignallingMessageHandler {
    Q_OBJECT

public:
    explicit ContactHandler(IContactHost& host, QObject* parent = nullptr);

    void onLinkEstablished() override;
    void handleServerList(const nlohmann::json& payload) override;
    void handleConnectionRequest(const nlohmann::json& payload) override;
    void handleConnectionResponse(const nlohmann::json& payload) override;
    void handleConfigUpdateRequest() override;
    void handleProxyResponse(const nlohmann::json& payload) override;
    void handlePeerListResponse(const nlohmann::json& payload) override;
    void handleNatTraversalRequest(const nlohmann::json& payload) override;
    void handleNatTraversalResponse(const nlohmann::json& payload) override;
    void handleRemovePeerResponse(const nlohmann::json& payload) override;
    void handleDeviceNameUpdateResponse(const nlohmann::json& payload) override;
    void handleServerError(const nlohmann::json& payload) override;
    void handleClientGeolocationUpdate(const nlohmann::json& payload) override;

    // The rendezvous and relay handlers take those messages once attached; neither is owned.
    void attachTraversal(NatTraversalRendezvous* rendezvous, RelayRequests* relay);
    void requestPeerList();
    void sendConnectionRequest(const QString& serverId);
    // False when the request could not be sent (no link): nothing is removed then.
    bool sendRemovePeerRequest(const QString& clientDeviceId);
    // False when the link is down: nothing is queued here; the saved rules go out when it comes back.
    bool sendDomainRules(const DomainRuleSet& set);
    // A rename while the link is down is not sent later; the next mode announcement carries the name.
    bool sendDeviceNameUpdate(const QString& name);
    DeviceModeAnnouncer& announcer() { return modeAnnouncer; }
    const std::vector<PeerInfo>& cachedPeers() const { return peers; }
    // The own position, when the service has sent one for this device.
    std::optional<std::pair<double, double>> lastGeolocation() const { return ownLocation; }

signals:
    // The link to the service is up (again), after its greeting frames went out.
    void linkEstablished();
    void serversUpdated(std::vector<Server> servers);
    void peersUpdated(std::vector<PeerInfo> peers);
    void vpnConnectionRequestResult(QString serverDeviceId, bool accepted, QString message);
    void clientConfigUpdated();
    // An ERROR that is not about the token, reported once the frame is handled.
    void serverError(QString message, QString requestId);
    // An ERROR saying the token is invalid (expired: it may be renewed), reported while the frame is handled.
    void serviceRejectedToken(bool expired);
    void clientGeolocationUpdated(QString deviceId, double latitude, double longitude, QString location);

private:
    void refreshClientKeys();
    void removePeerFromLocalList(const QString& deviceId);
    // Sends a frame and logs sentLine with the frame, its secrets masked; false when the link is down.
    bool sendLogged(const std::string& type, const nlohmann::json& payload, const char* sentLine);
    // Sends a frame; a closed link or a frame that cannot be built (failure, with the reason) is logged with the
    // sender's own texts.
    bool sendGuarded(const std::string& type, const nlohmann::json& payload, const char* notConnected,
                     const char* failure);

    IContactHost& host;
    PeerListUpdates peerListUpdates;
    ConnectionRequestHandler connectionRequests;
    DeviceModeAnnouncer modeAnnouncer;
    ConnectionRequester requester;
    std::vector<PeerInfo> peers;
    ListChangeSummary serverListChanges;
    ListChangeSummary peerListChanges;
    std::optional<std::pair<double, double>> ownLocation;
    NatTraversalRendezvous* natRendezvous = nullptr;
    RelayRequests* relayRequests = nullptr;
};
