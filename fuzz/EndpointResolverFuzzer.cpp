// A peer endpoint as the web service hands it over, resolved the way an activation does it (without DNS).
#include <cstddef>
#include <cstdint>
#include <string>

#include "WireGuard/EndpointResolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string endpoint(reinterpret_cast<const char*>(data), size);
    const WireGuard::EndpointResolver resolver([](const QString& host) {
        if (host.size() % 3 == 0) return QList<QHostAddress>();
        if (host.size() % 3 == 1) return QList<QHostAddress>{QHostAddress("2001:db8::1")};
        return QList<QHostAddress>{QHostAddress("2001:db8::1"), QHostAddress("192.0.2.1")};
    });
    const auto resolved = resolver.resolve(endpoint);
    // Whatever the host became, the port part is the endpoint's own.
    if (resolved && !resolved->ends_with(endpoint.substr(endpoint.rfind(':')))) __builtin_trap();
    return 0;
}
