/*
 * Fills a Server from one JSON object. Optional members that are absent fall back to empty text,
 * zero, false or no value, while a missing isOnline throws. When no address list results, a single
 * address is derived from an endpoint, which is why that step comes after both endpoints are read.
 */
#include "Signalling/Server.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "Signalling/SignallingPayload.h"

using SignallingPayload::text;

namespace {

QString stringIfString(const nlohmann::json& value, const char* key) {
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

std::optional<int> intIfPresent(const nlohmann::json& value, const char* key) {
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) return std::nullopt;
    // A string reaches this conversion and throws, whereas the neighbouring helpers quietly fall
    // back when the type is wrong.
    if (!it->is_number_float()) return it->get<int>();
    // A fraction keeps its integer part; a number beyond int is held at its limit rather than overflowing.
    const double number =
        std::clamp(it->get<double>(), double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max()));
    // The cast cuts towards zero, so 12.9 gives 12 and -12.9 gives -12; the clamp before it keeps
    // the value within what int can hold.
    return static_cast<int>(number);
}

double numberOrZero(const nlohmann::json& value, const char* key) {
    const auto it = value.find(key);
    return it != value.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The host part of an "address:port" text, so a server without "all_ips" still shows one address.
QString hostOf(const QString& endpoint) { return endpoint.split(QLatin1Char(':')).first(); }

}  // namespace

void from_json(const nlohmann::json& value, Server& server) {
    server.id = QUuid::fromString(text(value, "id"));
    server.name = text(value, "name");
    server.location = text(value, "location");
    // The default covers only an absent member; a null endpoint throws.
    server.endpoint = QString::fromStdString(value.value("endpoint", std::string()));
    const QString allIps = stringIfString(value, "all_ips").trimmed();
    // Addresses are separated by spaces, and doubled spaces add no empty entry.
    if (!allIps.isEmpty()) server.allIps = allIps.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    server.isOnline = value.at("isOnline").get<bool>();
    server.latency = intIfPresent(value, "latency");
    server.isClientOf = value.value("isClientOf", false);
    server.isProxy = value.value("isProxy", false);
    server.publicIp = stringIfString(value, "public_ip");
    server.listeningPort = intIfPresent(value, "listening_port");
    server.natBehavior = stringIfString(value, "nat_behavior");
    server.natFiltering = stringIfString(value, "nat_filtering");
    server.currentEndpoint = stringIfString(value, "currentEndpoint");
    server.longitude = numberOrZero(value, "longitude");
    server.latitude = numberOrZero(value, "latitude");
    if (server.allIps.isEmpty()) {
        // The current endpoint is preferred over the configured one. The text before the first
        // colon is kept, so "host:5000" gives "host", while ":5000" has no host part and leaves
        // the list empty.
        const QString source = server.currentEndpoint.isEmpty() ? server.endpoint : server.currentEndpoint;
        if (!source.isEmpty() && !hostOf(source).isEmpty()) server.allIps = QStringList{hostOf(source)};
    }
}
