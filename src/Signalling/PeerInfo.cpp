/*
 * Turns one JSON object into a PeerInfo. The device id and name must be strings, and the key and
 * endpoint may be absent or null but otherwise must be strings too. The server flag, location and
 * coordinates are ignored when their type does not fit.
 */
#include "Signalling/PeerInfo.h"

#include <nlohmann/json.hpp>

namespace {

QString stringUnlessNull(const nlohmann::json& value, const char* key) {
    const auto it = value.find(key);
    return it == value.end() || it->is_null() ? QString() : QString::fromStdString(it->get<std::string>());
}

// Takes an array or one comma-separated string: "a, ,b" gives a and b, since the blank part
// survives the split but is dropped after trimming.
QStringList readAllowedIps(const nlohmann::json& member) {
    QStringList parts;
    if (member.is_array()) {
        for (const auto& element : member)
            if (element.is_string()) parts << QString::fromStdString(element.get<std::string>());
    } else if (member.is_string()) {
        parts = QString::fromStdString(member.get<std::string>()).split(QLatin1Char(','), Qt::SkipEmptyParts);
    }
    QStringList trimmed;
    for (const QString& part : parts)
        if (!part.trimmed().isEmpty()) trimmed << part.trimmed();
    return trimmed;
}

}  // namespace

void from_json(const nlohmann::json& value, PeerInfo& peer) {
    peer.deviceId = QString::fromStdString(value.at("device_id").get<std::string>());
    peer.name = QString::fromStdString(value.at("name").get<std::string>());
    peer.publicKey = stringUnlessNull(value, "public_key");
    peer.endpoint = stringUnlessNull(value, "endpoint");
    peer.allowedIps.clear();
    const auto allowed = value.find("allowed_ips");
    // Null counts as not sent, so the local peer keeps the allowed IPs it has.
    peer.hasAllowedIps = allowed != value.end() && !allowed->is_null();
    if (peer.hasAllowedIps) peer.allowedIps = readAllowedIps(*allowed);
    const auto isServer = value.find("is_server");
    // Without a boolean here the peer keeps the flag it came with, true for a fresh PeerInfo, and
    // the reconciler adds no local peer for it.
    if (isServer != value.end() && isServer->is_boolean()) peer.isServer = isServer->get<bool>();
    const auto location = value.find("location");
    if (location != value.end() && location->is_string())
        peer.location = QString::fromStdString(location->get<std::string>());
    const auto latitude = value.find("latitude");
    const auto longitude = value.find("longitude");
    // Both coordinates are taken or neither, so a position is never half filled by this object.
    if (latitude != value.end() && latitude->is_number() && longitude != value.end() && longitude->is_number()) {
        peer.latitude = latitude->get<double>();
        peer.longitude = longitude->get<double>();
    }
}
