/*
 * Resolves the host part of an endpoint through a replaceable lookup function, with the system
 * resolver as the default. Endpoints that already hold an address return before the lookup is
 * called, and an empty lookup result becomes nullopt.
 */
#include "WireGuard/EndpointResolver.h"

#include <QHostInfo>
#include <utility>

namespace WireGuard {
namespace {

QList<QHostAddress> lookUpWithSystemResolver(const QString& hostName) {
    const QHostInfo info = QHostInfo::fromName(hostName);
    if (info.error() != QHostInfo::NoError) return {};
    return info.addresses();
}

}  // namespace

EndpointResolver::EndpointResolver() : EndpointResolver(lookUpWithSystemResolver) {}

EndpointResolver::EndpointResolver(Lookup lookup) : lookup(std::move(lookup)) {}

std::optional<std::string> EndpointResolver::resolve(const std::string& endpoint) const {
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:51820"
    // splits into "[::1]" and ":51820".
    const auto separator = endpoint.rfind(':');
    // Refusing an empty host also keeps host.front() below valid.
    if (separator == std::string::npos || separator == 0) return std::nullopt;
    const std::string host = endpoint.substr(0, separator);
    const std::string portPart = endpoint.substr(separator);
    if (host.front() == '[' || !QHostAddress(QString::fromStdString(host)).isNull()) return endpoint;

    const QList<QHostAddress> addresses = lookup(QString::fromStdString(host));
    if (addresses.isEmpty()) return std::nullopt;
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) return address.toString().toStdString() + portPart;
    }
    // No IPv4 address was found, so the first result is used, in brackets that keep its colons
    // apart from the port.
    return "[" + addresses.front().toString().toStdString() + "]" + portPart;
}

}  // namespace WireGuard
