/*
 * Accepts the WebSocket links of devices and carries JSON messages between devices of one account.
 * openLink() authenticates a socket and registers it in links_, onText() checks a frame and hands
 * it to the handler for its type, and the handlers change ServiceState, forward the frame or push
 * fresh lists. links_ holds the one live link of a device and linksOfUser_ the number per account;
 * openLink() raises both and forget() lowers both, so they must not be changed elsewhere. Timers
 * ping and drop silent links, expire unanswered connection requests and gather list pushes.
 */
#include "SignallingHub.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <QtDebug>

#include "AddressKeys.h"
#include "SignallingLink.h"

namespace DevService {
namespace {

// Frames above the soft limit get an ERROR and the link goes on; Qt closes the link (1009) above
// the hard one without buffering more.
constexpr qsizetype kSoftFrameLimit = 64 * 1024;
constexpr qint64 kHardFrameLimit = 1024 * 1024;
constexpr qsizetype kMaxIdLength = 128;
constexpr qsizetype kMaxNameLength = 256;
constexpr qsizetype kMaxRules = 5000;
constexpr qsizetype kMaxDomainLength = 253 * 4;
// What one account may hold: a person's devices, not an attacker's thousands.
constexpr int kMaxDevicesPerUser = 64;
constexpr int kMaxLinksPerUser = 32;
constexpr qsizetype kMaxAddresses = 64;
constexpr qsizetype kMaxAddressTextLength = 64;
// Announcements are repeated in every list of the account: together they stay small.
constexpr qsizetype kMaxAnnouncedBytesPerUser = 128 * 1024;
// Twenty updates within ten seconds pass for an account; the next is refused until the oldest of
// them has left the window.
constexpr int kModeUpdatesPerWindow = 20;
constexpr qint64 kModeUpdateWindowMs = 10000;
constexpr int kListPushDelayMs = 0;  // the next loop pass: frames read together make one push
// The program sends its last analytics after its link closed: a link that closed this recently still vouches.
constexpr qint64 kRecentLinkMs = 5 * 60 * 1000;

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// Control characters are refused, and with them the newline that pendingKey() and the grant keys
// put between ids. An id therefore can't contain the separator and pass for two.
bool validId(const QString& id) {
    if (id.isEmpty() || id.size() > kMaxIdLength) return false;
    for (const QChar c : id) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    }
    return true;
}

// A required string member naming a device or request.
QString idMember(const QJsonObject& payload, const char* name) {
    const QJsonValue value = payload.value(name);
    // A missing, non-string or invalid member gives an empty string. As validId() refuses empty
    // ids, callers can take an empty result to mean that there is no usable id.
    return value.isString() && validId(value.toString()) ? value.toString() : QString();
}

bool isPort(const QJsonValue& value) {
    if (!value.isDouble()) return false;
    const double number = value.toDouble();
    return number == static_cast<double>(static_cast<int>(number)) && number >= 1 && number <= 65535;
}

// Text with a lone surrogate has no UTF-8 form, and PostgreSQL keeps no NUL in text: stored, either would come back
// changed or not at all. Keys are text as much as values are.
bool storableText(const QString& text) { return text.isValidUtf16() && !text.contains(QChar(0)); }

// Walks arrays and objects to any depth and stops at the first unfit text. Numbers, booleans and
// null hold no text and pass.
bool validText(const QJsonValue& value) {
    if (value.isString()) return storableText(value.toString());
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return std::all_of(array.begin(), array.end(), [](const QJsonValue& item) { return validText(item); });
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!storableText(it.key()) || !validText(it.value())) return false;
        }
    }
    return true;
}

// Request ids are chosen by the clients, so two clients may use the same one. Joining it with both
// device ids keeps their requests apart.
QString pendingKey(const QString& requestId, const QString& clientId, const QString& serverId) {
    return requestId + QLatin1Char('\n') + clientId + QLatin1Char('\n') + serverId;
}

}  // namespace

SignallingHub::SignallingHub(ServiceState& state, AccountService& accounts, RelayServer& relay,
                             const ServiceSettings& settings, QObject* parent)
    : QObject(parent),
      state_(state),
      accounts_(accounts),
      relay_(relay),
      settings_(settings),
      lists_(state, [this](const QString& deviceId) { return isOnline(deviceId); }) {
    // Devices ping on their own, but a server sees no signal for an inbound ping: its own pings
    // and their pongs tell it a link is alive.
    linkTimer_.setInterval(static_cast<int>(std::clamp<qint64>(settings.linkIdleMs / 3, 50, 30000)));
    connect(&linkTimer_, &QTimer::timeout, this, &SignallingHub::sweepLinks);
    linkTimer_.start();
    // A single shot, started by pushServerLists() when there is something to send, while the other
    // two timers run all the time.
    listTimer_.setSingleShot(true);
    connect(&listTimer_, &QTimer::timeout, this, &SignallingHub::flushServerLists);
    // A quarter of the lifetime, but from 50 ms to one second: a lifetime of 2000 ms is checked
    // every 500 ms, one of 10000 ms every 1000 ms. A request can thus outlive its deadline by
    // about one interval before the client hears of it.
    pendingTimer_.setInterval(static_cast<int>(std::clamp<qint64>(settings.pendingRequestMs / 4, 50, 1000)));
    connect(&pendingTimer_, &QTimer::timeout, this, &SignallingHub::expirePendingRequests);
    pendingTimer_.start();
    accounts_.setSessionEndedHandler([this](const QString& sessionId) { closeSessionLinks(sessionId); });
    // The relay gets a function rather than an address, so it sees the link as it is at the moment
    // of asking. A device without a live link yields an empty string.
    relay_.setLinkAddressSource([this](const QString& deviceId) {
        const SignallingLink* live = link(deviceId);
        return live ? live->peerAddress() : QString();
    });
    // The server's key as it announced it, the client's as its server granted it.
    relay_.setPublicKeySource([this](const QString& serverId, const QString& clientId, bool ofServer) {
        const Device* server = state_.device(serverId);
        const Grant* grant = state_.grant(serverId, clientId);
        // An unknown server, a missing announcement member or a missing grant all end as an empty
        // key, so the caller has one case to handle.
        const QString key = ofServer ? (server ? server->announcement.value("public_key").toString() : QString())
                                     : (grant ? grant->publicKey : QString());
        return QByteArray::fromBase64(key.toLatin1());
    });
}

// A link lives no longer than the tokens it was opened with: 4401 makes the program renew them, or
// sign out when the session is gone.
void SignallingHub::closeSessionLinks(const QString& sessionId) {
    // A copy of the list, because retire() removes entries from links_ while the loop runs.
    const QList<SignallingLink*> all = links_.values();
    for (SignallingLink* link : all) {
        if (link->sessionId() != sessionId) continue;
        // Out of routing before the close starts, so nothing more is forwarded to this link. When
        // its closed signal arrives later, retire() no longer finds it registered and returns at
        // once.
        retire(link);
        link->close(4401, QStringLiteral("authentication required: session ended"));
    }
}

// The account is part of the key, so a link vouches for its own account and not for others behind
// the same address.
QString SignallingHub::recentLinkKey(const QString& userId, const QString& caller) {
    return userId + QLatin1Char('\n') + caller;
}

bool SignallingHub::hasLinkFrom(const QString& userId, const QString& caller) const {
    // The default of -1 stands for no recorded close. The record is looked at first because it
    // costs one lookup, while the live links need a scan.
    const qint64 closed = recentLinks_.value(recentLinkKey(userId, caller), -1);
    if (closed >= 0 && nowMs() - closed < kRecentLinkMs) return true;
    // Spares accounts without a link the walk through the links of the whole service.
    if (linksOfUser_.value(userId) == 0) return false;
    return std::any_of(links_.begin(), links_.end(), [&](const SignallingLink* link) {
        return link->userId() == userId && callerKey(QHostAddress(link->peerAddress())) == caller;
    });
}

void SignallingHub::attach(QAbstractHttpServer& server) {
    connect(&server, &QAbstractHttpServer::newWebSocketConnection, this, [this, &server] { acceptPending(&server); });
}

// Takes connections until none is waiting, so several that arrived together are all opened by one
// signal.
void SignallingHub::acceptPending(QAbstractHttpServer* server) {
    while (server->hasPendingWebSocketConnections()) openLink(server->nextPendingWebSocketConnection());
}

// Every check comes before the first change of state: token, device id, number of links, owner of
// the device, number of devices. A refused socket therefore leaves no device record and doesn't
// push out the link that the device already has.
void SignallingHub::openLink(std::unique_ptr<QWebSocket> socket) {
    if (!socket) return;
    socket->setMaxAllowedIncomingMessageSize(kHardFrameLimit);
    socket->setMaxAllowedIncomingFrameSize(kHardFrameLimit);
    // Refusals close the accepted link; a refused upgrade would only make the program back off
    // without renewing its token.
    auto refuse = [](std::unique_ptr<QWebSocket> rejected, int code, const QString& reason) {
        // The socket has to outlive this function to finish its closing handshake. It is released
        // from the unique_ptr and deletes itself once it is disconnected.
        QWebSocket* raw = rejected.release();
        QObject::connect(raw, &QWebSocket::disconnected, raw, &QObject::deleteLater);
        raw->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
    };
    const QNetworkRequest request = socket->request();
    const QByteArray authorization = request.rawHeader("Authorization").trimmed();
    // The prefix "Bearer " is seven characters long, which is what mid(7) cuts off. A missing
    // header or another scheme ends like a token that was refused.
    const auto identity =
        authorization.startsWith("Bearer ") ? accounts_.verifyAccess(authorization.mid(7).trimmed()) : std::nullopt;
    if (!identity) return refuse(std::move(socket), 4401, QStringLiteral("authentication required"));
    const QString deviceId = QUrlQuery(request.url()).queryItemValue(QStringLiteral("device_id"), QUrl::FullyDecoded);
    if (!validId(deviceId)) return refuse(std::move(socket), 1008, QStringLiteral("device id missing or not valid"));

    Device device;
    const SignallingLink* previousLink = links_.value(deviceId);
    // A link that this device already has will be replaced, so it isn't counted. An account with
    // 32 links can reconnect one of those devices, since 32 - 1 is below the limit, but a 33rd
    // device is refused.
    if (linksOfUser_.value(identity->userId) - (previousLink ? 1 : 0) >= kMaxLinksPerUser) {
        return refuse(std::move(socket), 1008, QStringLiteral("too many links for this account"));
    }
    if (const Device* known = state_.device(deviceId)) {
        if (known->userId != identity->userId) {
            return refuse(std::move(socket), 1008, QStringLiteral("device id belongs to another account"));
        }
        // Works on a copy of the stored record, so a returning device keeps its name, mode and
        // announcement from earlier links and just its address is renewed.
        device = *known;
    } else {
        // Checked for unknown devices alone: an account at the limit can still connect the devices
        // it has.
        if (state_.devicesOfUser(identity->userId).size() >= kMaxDevicesPerUser) {
            return refuse(std::move(socket), 1008, QStringLiteral("too many devices for this account"));
        }
        device.id = deviceId;
        device.userId = identity->userId;
        device.created = nowMs();
    }

    auto* link = new SignallingLink(std::move(socket), identity->userId, identity->sessionId, deviceId, this);
    device.lastPeerAddress = link->peerAddress();
    // Stored before the link is registered. The handlers count on this when they dereference the
    // device of a live link without a null check.
    state_.putDevice(device);
    // The old link must be forgotten before the new one is inserted, because forget() removes by
    // device id and would otherwise take out the new link. No list is pushed for the gap, since
    // the device is online again a few lines below.
    if (SignallingLink* previous = links_.value(deviceId)) {
        forget(previous);
        previous->close(1000, QStringLiteral("replaced"));
    }
    links_.insert(deviceId, link);
    ++linksOfUser_[identity->userId];
    connect(link, &SignallingLink::textFrame, this, &SignallingHub::onText);
    connect(link, &SignallingLink::binaryFrame, this,
            [this](SignallingLink* from) { sendError(*from, QStringLiteral("binary frames are not supported"), {}); });
    connect(link, &SignallingLink::closed, this, &SignallingHub::onClosed);
    // sessionExpires bounds the link in both cases. With the setting on, a token that expires
    // sooner ends the link sooner, and the program has to come back with a renewed one.
    link->closeAt(settings_.closeLinksAtTokenExpiry ? std::min(identity->expires, identity->sessionExpires)
                                                    : identity->sessionExpires);
    qInfo().noquote() << "Link opened: device" << deviceId << "of user" << identity->userId << "from"
                      << device.lastPeerAddress;
    emit linkOpened(identity->userId, callerKey(QHostAddress(link->peerAddress())));

    // Sent directly instead of through the gathered push, so a new link has its list without
    // waiting for the timer.
    link->sendList(QStringLiteral("VPN_SERVER_LIST"), lists_.serverList(device));
    if (device.latitude && device.longitude) {
        link->send(QStringLiteral("CLIENT_GEOLOCATION_UPDATE"), QJsonObject{{"device_id", device.id},
                                                                            {"location", device.location},
                                                                            {"latitude", *device.latitude},
                                                                            {"longitude", *device.longitude}});
    }
    // A server that comes online changes what the other devices of the account should see. A
    // client's arrival does not, so it pushes nothing.
    if (device.isServer()) pushServerLists(device.userId);
}

void SignallingHub::onClosed(SignallingLink* link) {
    qInfo().noquote() << "Link closed: device" << link->deviceId();
    retire(link);
    // Deferred, because the link is the sender of the signal being handled here. The methods that
    // close or abort links leave the deletion to this place.
    link->deleteLater();
}

// Takes a link out of routing at once; its socket may still be finishing the closing handshake.
void SignallingHub::forget(SignallingLink* link) {
    // Notes the time for hasLinkFrom(), also when a link is merely replaced. The link must still
    // know its user and address at this point.
    recentLinks_.insert(recentLinkKey(link->userId(), callerKey(QHostAddress(link->peerAddress()))), nowMs());
    links_.remove(link->deviceId());
    // The entry goes at zero, so the table doesn't collect accounts that have no link left.
    if (--linksOfUser_[link->userId()] <= 0) linksOfUser_.remove(link->userId());
}

void SignallingHub::retire(SignallingLink* link) {
    // Makes a second call harmless. Without this test, the late closed signal of a replaced link
    // would unregister its successor under the same device id and lower the account's count twice.
    if (links_.value(link->deviceId()) != link) return;
    forget(link);
    const Device* device = state_.device(link->deviceId());
    // Comes after forget(), so that the lists are built with this server already offline.
    if (device && device->isServer()) pushServerLists(device->userId);
}

// Gives the client an answer when the server sent none in time. Once the entry is erased, a late
// response from the server meets "no pending connection request" in handleConnectionResponse().
void SignallingHub::expirePendingRequests() {
    const qint64 now = nowMs();
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->deadlineMs > now) {
            ++it;
            continue;
        }
        // A client that has gone offline in the meantime gets nothing, and its request is dropped
        // all the same.
        if (SignallingLink* client = link(it->clientId)) {
            client->send(QStringLiteral("VPN_CONNECTION_RESPONSE"), QJsonObject{{"request_id", it->requestId},
                                                                                {"client_device_id", it->clientId},
                                                                                {"server_device_id", it->serverId},
                                                                                {"accepted", false},
                                                                                {"message", "Server did not respond"}});
        }
        it = pending_.erase(it);
    }
}

void SignallingHub::sweepLinks() {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = modeUpdates_.begin(); it != modeUpdates_.end();) {
        // Times are appended in order, so the last is the newest; if that one has left the window,
        // so have the others. allowModeUpdate() trims just the account it is asked about, and
        // accounts that went quiet are cleared here.
        it = it->isEmpty() || it->last() <= now - kModeUpdateWindowMs ? modeUpdates_.erase(it) : std::next(it);
    }
    for (auto it = recentLinks_.begin(); it != recentLinks_.end();) {
        it = *it <= now - kRecentLinkMs ? recentLinks_.erase(it) : std::next(it);
    }
    // Copied for the same reason as in closeSessionLinks(): retire() changes links_ during the
    // loop.
    const QList<SignallingLink*> all = links_.values();
    for (SignallingLink* link : all) {
        if (link->idleMs() >= settings_.linkIdleMs) {
            // A silent peer would never finish a closing handshake; its buffers go at once.
            retire(link);
            link->abort();
        } else {
            link->ping();
        }
    }
}

void SignallingHub::sendError(SignallingLink& link, const QString& message, const QString& requestId) {
    QJsonObject payload{{"message", message}};
    // Left out when the frame had no usable id, so the member never appears empty in an error.
    if (!requestId.isEmpty()) payload.insert("request_id", requestId);
    link.send(QStringLiteral("ERROR"), payload);
}

void SignallingHub::onText(SignallingLink* link, const QString& text) {
    if (links_.value(link->deviceId()) != link) return;  // a replaced link's late frames
    if (text.size() > kSoftFrameLimit) return sendError(*link, QStringLiteral("frame too large"), {});
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return sendError(*link, QStringLiteral("malformed frame"), {});
    }
    const QJsonObject frame = document.object();
    const QJsonValue typeValue = frame.value("type");
    const QJsonValue payloadValue = frame.value("payload");
    // Read before the frame is judged, so that the errors below can name the request they answer
    // even when the type is missing.
    const QString requestId = payloadValue.isObject() ? idMember(payloadValue.toObject(), "request_id") : QString();
    if (!typeValue.isString() || !payloadValue.isObject()) {
        return sendError(*link, QStringLiteral("malformed frame"), requestId);
    }
    // Runs ahead of the handlers, so whatever they store or repeat in lists has been through this
    // check.
    if (!validText(payloadValue)) return sendError(*link, QStringLiteral("text cannot be stored"), requestId);
    const QString type = typeValue.toString();
    const QJsonObject payload = payloadValue.toObject();
    if (type == QLatin1String("VPN_DEVICE_MODE_UPDATE")) return handleModeUpdate(*link, payload, requestId);
    if (type == QLatin1String("VPN_PEERLIST_REQUEST")) return handlePeerListRequest(*link, payload, requestId);
    // The handlers that forward a message also get the original text. The receiver then sees the
    // frame as it was sent, including members that this code doesn't know.
    if (type == QLatin1String("VPN_CONNECTION_REQUEST")) return handleConnectionRequest(*link, payload, text);
    if (type == QLatin1String("VPN_CONNECTION_RESPONSE")) return handleConnectionResponse(*link, payload, text);
    if (type == QLatin1String("NAT_TRAVERSAL_REQUEST")) return handleNatRequest(*link, payload, text);
    if (type == QLatin1String("NAT_TRAVERSAL_RESPONSE")) return handleNatResponse(*link, payload, text);
    if (type == QLatin1String("VPN_PROXY_REQUEST")) return handleProxyRequest(*link, payload);
    if (type == QLatin1String("VPN_REMOVE_PEER")) return handleRemovePeer(*link, payload);
    if (type == QLatin1String("DEVICE_NAME_UPDATE_REQUEST")) return handleNameUpdate(*link, payload);
    if (type == QLatin1String("UPDATE_DOMAIN_RULES")) return handleDomainRules(*link, payload);
    sendError(*link, QStringLiteral("unknown message type"), requestId);
}

bool SignallingHub::senderIs(SignallingLink& link, const QJsonObject& payload, const char* member,
                             const QString& requestId) {
    // A missing or non-string member reads as an empty string, which can't match, because
    // openLink() accepts no empty device id. The error is sent here, so callers simply return on
    // false.
    if (payload.value(member).toString() == link.deviceId()) return true;
    sendError(link, QStringLiteral("device id does not match this link"), requestId);
    return false;
}

const Device* SignallingHub::sameUserDevice(SignallingLink& link, const QString& deviceId, const QString& requestId) {
    const Device* device = state_.device(deviceId);
    // An unknown device and one of another account get the same error, so the sender can't find
    // out which ids exist elsewhere.
    if (device && device->userId == link.userId()) return device;
    sendError(link, QStringLiteral("target device does not belong to this account"), requestId);
    return nullptr;
}

// Validates the whole payload, then the rate, then the total size, and writes nothing until all
// three have passed. Only after the record is stored are the changes compared and pushed, because
// the lists are built from the stored state.
void SignallingHub::handleModeUpdate(SignallingLink& link, const QJsonObject& payload, const QString& requestId) {
    const QJsonValue name = payload.value("device_name");
    const QJsonValue mode = payload.value("new_mode");
    const QJsonValue key = payload.value("public_key");
    const QJsonValue addresses = payload.value("all_ips");
    bool valid = mode.isString() && (name.isUndefined() || name.isString()) &&
                 (addresses.isUndefined() || (addresses.isArray() && addresses.toArray().size() <= kMaxAddresses)) &&
                 (payload.value("listening_port").isUndefined() || isPort(payload.value("listening_port")));
    // The announcement is stored whole and repeated in every list: no member may be long.
    for (auto it = payload.begin(); valid && it != payload.end(); ++it) {
        // Strings are limited to 256 characters, nested objects are refused, and all_ips is the
        // one array allowed. Numbers and booleans pass, being short by nature.
        valid = !(it->isString() && it->toString().size() > kMaxNameLength) && !it->isObject() &&
                (!it->isArray() || it.key() == QLatin1String("all_ips"));
    }
    // Without all_ips this is an empty array and the loop does nothing. Otherwise an entry is an
    // object of at most two members, both of them short strings.
    for (const QJsonValue& entry : addresses.toArray()) {
        const QJsonObject object = entry.toObject();
        valid = valid && entry.isObject() && object.size() <= 2;
        for (const QJsonValue& member : object) {
            valid = valid && member.isString() && member.toString().size() <= kMaxAddressTextLength;
        }
    }
    if (!valid) return sendError(link, QStringLiteral("payload is not valid"), requestId);
    if (!key.isUndefined() && !(key.isString() && DeviceLists::isValidKey(key.toString()))) {
        return sendError(link, QStringLiteral("invalid public key"), requestId);
    }
    // Counted per account, so that a new link (or device) of the same account starts no fresh count.
    if (!allowModeUpdate(link.userId())) return sendError(link, QStringLiteral("too many mode updates"), requestId);
    // Asked after the rate limit, since it serializes the announcements of all the account's
    // devices.
    if (!fitsAnnouncedBytes(link.userId(), link.deviceId(), payload)) {
        return sendError(link, QStringLiteral("announcements of this account too large"), requestId);
    }

    Device device = *state_.device(link.deviceId());
    const bool wasServer = device.isServer();
    const QString oldKey = device.announcement.value("public_key").toString();
    // Taken before the record changes and compared with the same call afterwards. A device that
    // repeats an identical announcement thus causes no push.
    const QJsonObject entryBefore = lists_.serverEntry(device, device);
    device.mode = mode.toString();
    // Replaces the former announcement as a whole, so a member left out this time is gone. The
    // name is different: without device_name the stored one stays.
    device.announcement = payload;
    const bool nameChanged = name.isString() && name.toString() != device.name;
    if (name.isString()) device.name = name.toString();
    state_.putDevice(device);

    // A change of role counts in both directions: a device that stops being a server has to
    // disappear from the lists just as a new one has to appear.
    if (wasServer != device.isServer() || (device.isServer() && lists_.serverEntry(device, device) != entryBefore)) {
        pushServerLists(device.userId);
    }
    // Clients that hold a grant need a fresh peer list when the server's key changes. An update
    // without a key pushes nothing to them.
    if (device.isServer() && key.isString() && key.toString() != oldKey) {
        for (const Grant* grant : state_.grantsOfServer(device.id)) pushPeerList(grant->clientId);
    }
    // A client's new name concerns the servers that granted it access; a server's new name travels
    // with the server lists above.
    if (nameChanged && !device.isServer()) {
        for (const Grant* grant : state_.grantsOfClient(device.id)) pushPeerList(grant->serverId);
    }
}

void SignallingHub::handlePeerListRequest(SignallingLink& link, const QJsonObject& payload, const QString& requestId) {
    if (!senderIs(link, payload, "device_id", requestId)) return;
    // Answers a direct question with sendList(), while unasked updates go through sendIfChanged()
    // in pushPeerList().
    link.sendList(QStringLiteral("VPN_PEERLIST_RESPONSE"), lists_.peerList(*state_.device(link.deviceId())));
}

// Starts an exchange that ends elsewhere: the request is recorded in pending_ and forwarded, and
// the client's answer comes from handleConnectionResponse() or, after the deadline, from
// expirePendingRequests().
void SignallingHub::handleConnectionRequest(SignallingLink& link, const QJsonObject& payload, const QString& text) {
    const QString requestId = idMember(payload, "request_id");
    if (!senderIs(link, payload, "client_device_id", requestId)) return;
    const QString serverId = idMember(payload, "server_device_id");
    const QString key = payload.value("client_public_key").toString();
    if (requestId.isEmpty() || serverId.isEmpty() || !payload.value("client_name").isString()) {
        return sendError(link, QStringLiteral("payload is not valid"), requestId);
    }
    if (!DeviceLists::isValidKey(key)) return sendError(link, QStringLiteral("invalid public key"), requestId);
    // Another account's device is answered as an unknown one: the answer tells nobody it exists.
    const Device* known = state_.device(serverId);
    const Device* server = known && known->userId == link.userId() ? known : nullptr;
    // A device that names itself as the server is treated as having no link, so it gets the
    // offline answer instead of its own request.
    SignallingLink* serverLink = link.deviceId() == serverId ? nullptr : this->link(serverId);
    if (!server || !server->isServer() || !serverLink) {
        link.send(QStringLiteral("VPN_CONNECTION_RESPONSE"), QJsonObject{{"request_id", requestId},
                                                                         {"client_device_id", link.deviceId()},
                                                                         {"server_device_id", serverId},
                                                                         {"accepted", false},
                                                                         {"message", "Server is offline"}});
        return;
    }
    // The key is kept to be compared with the one in the server's response. A repeated request
    // with the same three ids replaces the entry and starts a new deadline.
    pending_.insert(pendingKey(requestId, link.deviceId(), serverId),
                    {requestId, link.deviceId(), serverId, key, nowMs() + settings_.pendingRequestMs});
    serverLink->sendText(text);
}

void SignallingHub::handleConnectionResponse(SignallingLink& link, const QJsonObject& payload, const QString& text) {
    const QString requestId = idMember(payload, "request_id");
    if (!senderIs(link, payload, "server_device_id", requestId)) return;
    const QString clientId = idMember(payload, "client_device_id");
    // The server part of the key is this link's own device id, so a device can answer just the
    // requests that were addressed to it.
    const auto found = pending_.constFind(pendingKey(requestId, clientId, link.deviceId()));
    if (requestId.isEmpty() || clientId.isEmpty() || found == pending_.constEnd()) {
        return sendError(link, QStringLiteral("no pending connection request"), requestId);
    }
    if (!payload.value("accepted").isBool()) return sendError(link, QStringLiteral("payload is not valid"), requestId);
    const bool accepted = payload.value("accepted").toBool();
    if (accepted) {
        // The server has to repeat the key that the client asked with, so a grant can't be made
        // for a different one. The errors here leave the entry in place, and a corrected response
        // is accepted until the deadline.
        if (payload.value("client_public_key").toString() != found->publicKey) {
            return sendError(link, QStringLiteral("client public key does not match the request"), requestId);
        }
        if (!payload.value("client_address").isString()) {
            return sendError(link, QStringLiteral("payload is not valid"), requestId);
        }
        // Must come before the erase below, as found still supplies the key. A grant for the same
        // pair is overwritten, which is how a client connects again with a new key.
        state_.putGrant({link.deviceId(), clientId, found->publicKey, payload.value("client_address").toString()});
    }
    pending_.erase(found);
    if (SignallingLink* client = this->link(clientId)) {
        client->sendText(text);
        // The response goes first and the list after it. If the client is offline the grant stays,
        // and the client gets its list when it next opens a link.
        if (accepted) pushServerList(clientId);
    }
}

void SignallingHub::handleNatRequest(SignallingLink& link, const QJsonObject& payload, const QString& text) {
    const QString requestId = idMember(payload, "request_id");
    if (!senderIs(link, payload, "client_device_id", requestId)) return;
    const QString serverId = idMember(payload, "server_device_id");
    // The request id is optional here, unlike in a connection request. Without one, the frame is
    // still forwarded and a refusal simply lacks the member.
    if (serverId.isEmpty()) return sendError(link, QStringLiteral("payload is not valid"), requestId);
    if (!sameUserDevice(link, serverId, requestId)) return;
    SignallingLink* serverLink = this->link(serverId);
    // Needs a grant from an earlier accepted connection. A missing grant and a missing link give
    // the client the same refusal.
    if (!state_.grant(serverId, link.deviceId()) || !serverLink) {
        QJsonObject refusal{{"client_device_id", link.deviceId()},
                            {"server_device_id", serverId},
                            {"success", false},
                            {"error", "Server offline"}};
        if (!requestId.isEmpty()) refusal.insert("request_id", requestId);
        return link.send(QStringLiteral("NAT_TRAVERSAL_RESPONSE"), refusal);
    }
    // Forwarded unchanged, also without "external_ip" (the server then does not answer).
    serverLink->sendText(text);
    qInfo().noquote() << "Forwarded NAT_TRAVERSAL_REQUEST" << requestId << "from client" << link.deviceId()
                      << "to server" << serverId;
}

void SignallingHub::handleNatResponse(SignallingLink& link, const QJsonObject& payload, const QString& text) {
    const QString requestId = idMember(payload, "request_id");
    if (!senderIs(link, payload, "server_device_id", requestId)) return;
    const QString clientId = idMember(payload, "client_device_id");
    if (clientId.isEmpty()) return sendError(link, QStringLiteral("payload is not valid"), requestId);
    if (!sameUserDevice(link, clientId, requestId)) return;
    // NAT requests aren't recorded in pending_, so the response is checked against the grant. The
    // grant has a direction, and this link must be its server side.
    if (!state_.grant(link.deviceId(), clientId)) {
        return sendError(link, QStringLiteral("no connection between these devices"), requestId);
    }
    // For a client that is offline the response is dropped without an error to the server.
    if (SignallingLink* client = this->link(clientId)) {
        client->sendText(text);
        qInfo().noquote() << "Forwarded NAT_TRAVERSAL_RESPONSE" << requestId << "from server" << link.deviceId()
                          << "to client" << clientId;
    }
}

void SignallingHub::handleProxyRequest(SignallingLink& link, const QJsonObject& payload) {
    const QString requestId = idMember(payload, "request_id");
    if (!senderIs(link, payload, "client_device_id", requestId)) return;
    const QString serverId = idMember(payload, "server_device_id");
    if (serverId.isEmpty()) return sendError(link, QStringLiteral("payload is not valid"), requestId);
    if (!sameUserDevice(link, serverId, requestId)) return;
    SignallingLink* serverLink = this->link(serverId);
    if (!state_.grant(serverId, link.deviceId()) || !serverLink) {
        return sendError(link, QStringLiteral("Relay unavailable: server offline"), requestId);
    }
    // Both sides are checked before an offer is made, so a pair that the relay wouldn't accept
    // takes up none of its capacity. The log names both addresses, while the client gets just the
    // short reason.
    if (!relay_.acceptsSideOf(link.deviceId()) || !relay_.acceptsSideOf(serverId)) {
        qWarning().noquote() << "Relay refused for client" << link.deviceId() << "at" << link.peerAddress()
                             << "and server" << serverId << "at" << serverLink->peerAddress()
                             << ": the relay takes no side from a private, loopback, link-local, multicast or"
                                " its own address";
        return sendError(link, QStringLiteral("Relay unavailable: address not accepted"), requestId);
    }
    const auto offer = relay_.offer(link.userId(), serverId, link.deviceId());
    if (!offer) return sendError(link, QStringLiteral("Relay unavailable: no relay capacity"), requestId);
    // One object for both sides: it carries both ports, and the two device ids tell the receiver
    // which side it is on. The server is sent its copy before the client.
    const QJsonObject response{{"session_id", offer->sessionId},      {"proxy_host", offer->host},
                               {"server_port", offer->serverPort},    {"client_port", offer->clientPort},
                               {"client_device_id", link.deviceId()}, {"server_device_id", serverId}};
    serverLink->send(QStringLiteral("VPN_PROXY_RESPONSE"), response);
    link.send(QStringLiteral("VPN_PROXY_RESPONSE"), response);
}

void SignallingHub::handleRemovePeer(SignallingLink& link, const QJsonObject& payload) {
    const QString requestId = idMember(payload, "request_id");
    if (!senderIs(link, payload, "server_device_id", requestId)) return;
    const QString clientId = idMember(payload, "client_device_id");
    if (requestId.isEmpty() || clientId.isEmpty()) {
        return sendError(link, QStringLiteral("payload is not valid"), requestId);
    }
    if (!sameUserDevice(link, clientId, requestId)) return;
    QJsonObject answer{
        {"request_id", requestId}, {"server_device_id", link.deviceId()}, {"client_device_id", clientId}};
    // Grants are stored per direction, so this finds one only if the asking device is the server
    // of the pair.
    if (state_.grant(link.deviceId(), clientId)) {
        // Gone before the answer: the server asks for its peer list right after it.
        state_.removeGrant(link.deviceId(), clientId);
        // Removing the grant stops new relay offers for the pair, but a running one has to be
        // ended separately.
        relay_.endPair(link.deviceId(), clientId);
        answer.insert("success", true);
        answer.insert("message", "Device removed");
        // The client first: its link may run through the server's tunnel, which the server cuts as soon as it
        // has the answer.
        pushServerList(clientId);
        link.send(QStringLiteral("VPN_REMOVE_PEER_RESPONSE"), answer);
        qInfo().noquote() << "Server" << link.deviceId() << "removed client" << clientId;
        return;
    }
    answer.insert("success", false);
    // A grant the other way round means that the asking device is the client, which may not end
    // the connection here. The answer tells this apart from having no connection at all.
    answer.insert("message", state_.grant(clientId, link.deviceId()) ? "Only the server can remove this device"
                                                                     : "No connection to this device");
    link.send(QStringLiteral("VPN_REMOVE_PEER_RESPONSE"), answer);
}

void SignallingHub::handleNameUpdate(SignallingLink& link, const QJsonObject& payload) {
    const QString requestId = idMember(payload, "request_id");
    if (!senderIs(link, payload, "device_id", requestId)) return;
    const QJsonValue name = payload.value("device_name");
    if (!name.isString() || name.toString().size() > kMaxNameLength) {
        return sendError(link, QStringLiteral("payload is not valid"), requestId);
    }
    // A name equal to the stored one changes nothing, yet the device still gets the success answer
    // below.
    applyName(link.deviceId(), name.toString());
    link.send(QStringLiteral("DEVICE_NAME_UPDATE_RESPONSE"), QJsonObject{{"request_id", requestId},
                                                                         {"device_id", link.deviceId()},
                                                                         {"success", true},
                                                                         {"message", "Device name updated"}});
}

void SignallingHub::applyName(const QString& deviceId, const QString& name) {
    // The device must exist, as the result is dereferenced unchecked. handleNameUpdate() meets
    // this by passing the id of a live link.
    Device device = *state_.device(deviceId);
    if (device.name == name) return;
    device.name = name;
    state_.putDevice(device);
    if (device.isServer()) pushServerLists(device.userId);
    // Runs for servers too, because a device may be the server of some pairs and the client of
    // others.
    for (const Grant* grant : state_.grantsOfClient(deviceId)) pushPeerList(grant->serverId);
}

// The set is taken whole or not at all: a single bad rule refuses it and leaves the stored one as
// it was. A valid set replaces the former one, an empty array clears it, and success brings no
// answer.
void SignallingHub::handleDomainRules(SignallingLink& link, const QJsonObject& payload) {
    const QString requestId = idMember(payload, "request_id");
    if (!senderIs(link, payload, "device_id", requestId)) return;
    const QJsonValue rules = payload.value("rules");
    bool valid =
        rules.isArray() && rules.toArray().size() <= kMaxRules && payload.value("allow_all_by_default").isBool();
    // If rules isn't an array, this loop has nothing to visit, and valid is already false from the
    // test above.
    for (const QJsonValue& rule : rules.toArray()) {
        const QJsonObject object = rule.toObject();
        valid = valid && rule.isObject() && object.value("domain").isString() &&
                object.value("domain").toString().size() <= kMaxDomainLength && object.value("is_allowed").isBool() &&
                object.value("is_active").isBool();
    }
    if (!valid) return sendError(link, QStringLiteral("payload is not valid"), requestId);
    state_.putDomainRules({link.deviceId(), rules.toArray(), payload.value("allow_all_by_default").toBool()});
}

// Marks the account and leaves the sending to flushServerLists(). Accounts are kept in a set, so
// five servers changing in the same loop pass cost one list per account, not five.
void SignallingHub::pushServerLists(const QString& userId) {
    unpushedServerLists_.insert(userId);
    if (!listTimer_.isActive()) listTimer_.start(kListPushDelayMs);
}

void SignallingHub::flushServerLists() {
    // Emptied before anything is sent, so an account marked during the flush stays for the next
    // one instead of being lost.
    const QSet<QString> users = std::exchange(unpushedServerLists_, {});
    QHash<QString, QJsonArray> shared;
    // The common part is built once per account and then adapted to the receiving device. With ten
    // linked devices that is one shared list and ten adaptations.
    for (const QString& userId : users) shared.insert(userId, lists_.sharedServerList(userId));
    for (SignallingLink* link : std::as_const(links_)) {
        const auto list = shared.constFind(link->userId());
        const Device* device = state_.device(link->deviceId());
        if (list != shared.constEnd() && device) {
            link->sendIfChanged(QStringLiteral("VPN_SERVER_LIST"), lists_.serverListFor(*list, *device));
        }
    }
}

bool SignallingHub::allowModeUpdate(const QString& userId) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QList<qint64>& times = modeUpdates_[userId];
    while (!times.isEmpty() && times.first() <= now - kModeUpdateWindowMs) times.removeFirst();
    // A refused update isn't added, so retrying while over the limit doesn't prolong the wait.
    if (times.size() >= kModeUpdatesPerWindow) return false;
    times.append(now);
    return true;
}

// Adds the new announcement to the stored ones of the account's other devices, counted as compact
// JSON. The device's own old one is left out because it is about to be replaced: with 100000 bytes
// from others, 30000 new bytes fit under the limit of 131072 and 40000 don't.
bool SignallingHub::fitsAnnouncedBytes(const QString& userId, const QString& deviceId,
                                       const QJsonObject& announcement) const {
    auto bytes = [](const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact).size(); };
    qsizetype total = bytes(announcement);
    for (const Device* device : state_.devicesOfUser(userId)) {
        if (device->id != deviceId) total += bytes(device->announcement);
    }
    return total <= kMaxAnnouncedBytesPerUser;
}

// Sends at once to one device, for changes that concern it alone, such as a grant made or removed.
// Without a live link nothing is sent, since openLink() provides the current list anyway.
void SignallingHub::pushServerList(const QString& deviceId) {
    SignallingLink* target = link(deviceId);
    const Device* device = state_.device(deviceId);
    if (target && device) target->sendIfChanged(QStringLiteral("VPN_SERVER_LIST"), lists_.serverList(*device));
}

void SignallingHub::pushPeerList(const QString& deviceId) {
    SignallingLink* target = link(deviceId);
    const Device* device = state_.device(deviceId);
    if (target && device) target->sendIfChanged(QStringLiteral("VPN_PEERLIST_RESPONSE"), lists_.peerList(*device));
}

QJsonArray SignallingHub::linkStates() const {
    QJsonArray all;
    for (const SignallingLink* link : links_) {
        all.append(QJsonObject{{"device_id", link->deviceId()},
                               {"user_id", link->userId()},
                               {"session_id", link->sessionId()},
                               {"peer_address", link->peerAddress()},
                               {"opened_ms", link->openedAtMs()},
                               {"idle_ms", link->idleMs()}});
    }
    return all;
}

bool SignallingHub::closeLink(const QString& deviceId, int code, const QString& reason) {
    SignallingLink* target = link(deviceId);
    if (!target) return false;
    // Retired first, so the device counts as offline from here on, although the closing handshake
    // may still take a while.
    retire(target);
    target->close(code, reason);
    return true;
}

// Passes the text on as it is, without the checks of onText(). False means that the device has no
// live link.
bool SignallingHub::sendText(const QString& deviceId, const QString& text) {
    SignallingLink* target = link(deviceId);
    if (!target) return false;
    target->sendText(text);
    return true;
}

// Cuts the connection without a closing handshake, unlike closeLink(). The device's record and its
// grants stay.
bool SignallingHub::dropDevice(const QString& deviceId) {
    SignallingLink* target = link(deviceId);
    if (!target) return false;
    retire(target);
    target->abort();
    return true;
}

// Changes just the members that are present. A location or public_ip that isn't a string is stored
// as empty, which serves to clear it.
bool SignallingHub::configureDevice(const QString& deviceId, const QJsonObject& configuration) {
    const Device* known = state_.device(deviceId);
    if (!known) return false;
    Device device = *known;
    if (configuration.contains("location")) device.location = configuration.value("location").toString();
    if (configuration.contains("public_ip")) device.publicIpOverride = configuration.value("public_ip").toString();
    // The coordinates are set or cleared as a pair. Given latitude alone, or null for either, both
    // are reset, so no half position remains and openLink() sends no geolocation.
    if (configuration.value("latitude").isDouble() && configuration.value("longitude").isDouble()) {
        device.latitude = configuration.value("latitude").toDouble();
        device.longitude = configuration.value("longitude").toDouble();
    } else if (configuration.contains("latitude") || configuration.contains("longitude")) {
        device.latitude.reset();
        device.longitude.reset();
    }
    state_.putDevice(device);
    pushServerLists(device.userId);
    return true;
}

std::optional<QJsonObject> SignallingHub::deviceState(const QString& deviceId) const {
    const Device* device = state_.device(deviceId);
    if (!device) return std::nullopt;
    QJsonArray grants;
    for (const Grant* grant : state_.grantsOfServer(deviceId)) {
        grants.append(QJsonObject{{"server_device_id", grant->serverId},
                                  {"client_device_id", grant->clientId},
                                  {"public_key", grant->publicKey},
                                  {"client_address", grant->clientAddress}});
    }
    // Appended to the grants where the device is the server. The two ids in an entry show which
    // role it has there.
    for (const Grant* grant : state_.grantsOfClient(deviceId)) {
        grants.append(QJsonObject{{"server_device_id", grant->serverId},
                                  {"client_device_id", grant->clientId},
                                  {"public_key", grant->publicKey},
                                  {"client_address", grant->clientAddress}});
    }
    QJsonObject result{{"device_id", device->id},
                       {"user_id", device->userId},
                       {"name", device->name},
                       {"mode", device->mode},
                       {"announcement", device->announcement},
                       {"online", isOnline(deviceId)},
                       {"grants", grants}};
    // The member is absent for a device that never stored rules, which differs from one that
    // stored an empty set.
    if (const DomainRules* rules = state_.domainRules(deviceId)) {
        result.insert("domain_rules",
                      QJsonObject{{"rules", rules->rules}, {"allow_all_by_default", rules->allowAllByDefault}});
    }
    return result;
}

}  // namespace DevService
