/*
 * Builds the JSON lists of servers and peers afresh from the service state on each call and keeps
 * no copy. A server list takes two steps: one pass over the user's devices with each server as its
 * own recipient, then a pass for the real recipient that only turns "isClientOf" on. A peer list
 * depends on its owner: a server gets its granted clients with the keys from the grants, another
 * device gets the user's servers with their announced keys.
 */
#include "DeviceLists.h"

#include <QByteArray>

namespace DevService {
namespace {

constexpr int kKeyBytes = 32;

void addPosition(QJsonObject& entry, const Device& device) {
    if (device.latitude && device.longitude) {
        entry.insert("latitude", *device.latitude);
        entry.insert("longitude", *device.longitude);
    }
}

}  // namespace

DeviceLists::DeviceLists(const ServiceState& state, OnlineTest isOnline)
    : state_(state), isOnline_(std::move(isOnline)) {}

bool DeviceLists::isValidKey(const QString& key) {
    if (key.size() != 44) return false;
    const auto decoded = QByteArray::fromBase64Encoding(key.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // 43 characters carry 258 bits for a 256-bit key, so four spellings could decode to the same
    // bytes. Encoding again and comparing accepts just one of them.
    return decoded && decoded.decoded.size() == kKeyBytes && decoded.decoded.toBase64() == key.toLatin1();
}

QString DeviceLists::publicIpOf(const Device& server) {
    if (!server.publicIpOverride.isEmpty()) return server.publicIpOverride;
    const QString announced = server.announcement.value("public_ip").toString();
    if (!announced.isEmpty()) return announced;
    const QString endpoint = server.announcement.value("endpoint").toString();
    // The last colon splits host from port: "vpn:51820" gives "vpn", and text without a colon is
    // taken whole. ":51820" leaves an empty host, so the peer address is used instead.
    const qsizetype colon = endpoint.lastIndexOf(':');
    const QString host = colon >= 0 ? endpoint.left(colon) : endpoint;
    if (!host.isEmpty()) return host;
    return server.lastPeerAddress;
}

QJsonObject DeviceLists::serverEntry(const Device& server, const Device& recipient) const {
    const QJsonObject& announced = server.announcement;
    QJsonObject entry{{"id", server.id},
                      {"name", server.name},
                      {"location", server.location},
                      {"isOnline", isOnline_(server.id)},
                      {"isClientOf", state_.grant(server.id, recipient.id) != nullptr},
                      {"isProxy", false},
                      {"public_ip", publicIpOf(server)}};
    QStringList addresses;
    for (const QJsonValue& item : announced.value("all_ips").toArray()) {
        const QString ip = item.toObject().value("ip").toString();
        if (!ip.isEmpty()) addresses << ip;
    }
    entry.insert("all_ips", addresses.join(' '));
    // The type checks leave a missing or wrongly typed value out of the entry instead of sending
    // it as null.
    if (announced.value("endpoint").isString()) entry.insert("endpoint", announced.value("endpoint"));
    if (announced.value("listening_port").isDouble()) entry.insert("listening_port", announced.value("listening_port"));
    for (const char* key : {"nat_behavior", "nat_filtering"}) {
        if (announced.value(key).isString()) entry.insert(key, announced.value(key));
    }
    addPosition(entry, server);
    return entry;
}

QJsonArray DeviceLists::serverList(const Device& recipient) const {
    return serverListFor(sharedServerList(recipient.userId), recipient);
}

QJsonArray DeviceLists::sharedServerList(const QString& userId) const {
    QJsonArray list;
    for (const Device* device : state_.devicesOfUser(userId)) {
        // A server is never a client of itself: its own entry is the one without grants.
        if (device->isServer()) list.append(serverEntry(*device, *device));
    }
    return list;
}

QJsonArray DeviceLists::serverListFor(QJsonArray shared, const Device& recipient) const {
    for (qsizetype i = 0; i < shared.size(); ++i) {
        QJsonObject entry = shared.at(i).toObject();
        // The shared entries have "isClientOf" false, so only a grant needs a change. toObject()
        // gives a copy, which must be put back with replace() to take effect.
        if (state_.grant(entry.value("id").toString(), recipient.id)) {
            entry.insert("isClientOf", true);
            shared.replace(i, entry);
        }
    }
    return shared;
}

QJsonObject DeviceLists::peerEntry(const Device& device, const QString& publicKey, bool isServer) const {
    QJsonObject entry{
        {"device_id", device.id}, {"name", device.name}, {"public_key", publicKey}, {"is_server", isServer}};
    if (!device.location.isEmpty()) entry.insert("location", device.location);
    addPosition(entry, device);
    return entry;
}

QJsonObject DeviceLists::peerList(const Device& owner) const {
    QJsonArray peers;
    if (owner.isServer()) {
        for (const Grant* grant : state_.grantsOfServer(owner.id)) {
            // A grant whose client is no longer in the state is skipped.
            if (const Device* client = state_.device(grant->clientId)) {
                peers.append(peerEntry(*client, grant->publicKey, false));
            }
        }
    } else {
        for (const Device* device : state_.devicesOfUser(owner.userId)) {
            const QString key = device->announcement.value("public_key").toString();
            if (device->isServer() && device->id != owner.id && isValidKey(key)) {
                peers.append(peerEntry(*device, key, true));
            }
        }
    }
    return {{"device_id", owner.id}, {"peers", peers}};
}

}  // namespace DevService
