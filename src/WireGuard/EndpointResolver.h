#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <string>

namespace WireGuard {

// A peer endpoint "host:port" with its host name replaced by an address before the tunnel routes are set,
// so that the endpoint can be routed around the tunnel. IPv4 results are preferred.
class EndpointResolver {
public:
    // The addresses of a host name; empty when the lookup fails.
    using Lookup = std::function<QList<QHostAddress>(const QString& hostName)>;

    // Blocking lookup through the system resolver.
    EndpointResolver();
    explicit EndpointResolver(Lookup lookup);

    // The endpoint unchanged when its host is already an address (or bracketed); nothing when it has no
    // port separator or the name does not resolve.
    std::optional<std::string> resolve(const std::string& endpoint) const;

private:
    Lookup lookup;
};

}  // namespace WireGuard
