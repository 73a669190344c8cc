/*
 * Puts an address in place of the host name in a peer endpoint before it is written as UAPI text.
 * The endpoint is split into host and port part, a name goes through a blocking QHostInfo lookup,
 * and the first address found is joined to the port again. Text without a colon, a literal address
 * and a failed lookup give the input back unchanged, so a caller can't tell failure from the
 * result alone.
 */
#include <QHostAddress>
#include <QHostInfo>

#include "Utils/Logger.h"
#include "WireGuard/ConfigTypes.h"

namespace ConfigTypes {
namespace {

struct EndpointParts {
    std::string host;
    std::string rest;  // the colon and the port
};

// "host:port" splits at the first colon.
std::optional<EndpointParts> splitEndpoint(const std::string& endpoint) {
    auto colon = endpoint.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // The second part keeps its colon, so "vpn:51820" becomes "vpn" and ":51820" and the pieces
    // join again without a separator.
    return EndpointParts{endpoint.substr(0, colon), endpoint.substr(colon)};
}

// UAPI needs brackets around an IPv6 address followed by a port.
std::string addressForEndpoint(const QHostAddress& address) {
    std::string text = address.toString().toStdString();
    return address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + text + "]" : text;
}

}  // namespace

std::string resolveEndpointForUapi(const std::string& endpoint) {
    auto parts = splitEndpoint(endpoint);
    if (!parts) return endpoint;
    const QString host = QString::fromStdString(parts->host);
    if (!QHostAddress(host).isNull()) return endpoint;

    const QHostInfo lookup = QHostInfo::fromName(host);
    if (lookup.error() != QHostInfo::NoError || lookup.addresses().isEmpty()) {
        Logger::error(QStringLiteral("Failed to resolve domain: %1. Error: %2").arg(host, lookup.errorString()),
                      QStringLiteral(__FILE__), __LINE__);
        return endpoint;
    }
    std::string resolved = addressForEndpoint(lookup.addresses().constFirst()) + parts->rest;
    Logger::info(QStringLiteral("Resolved endpoint %1 to %2")
                     .arg(QString::fromStdString(endpoint), QString::fromStdString(resolved)),
                 QStringLiteral(__FILE__), __LINE__);
    return resolved;
}

}  // namespace ConfigTypes
