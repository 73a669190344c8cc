/*
 * Checks how EndpointResolver turns host:port text into address:port text, using a lookup function
 * passed to its constructor instead of real DNS. The lookup answers from a fixed table and records
 * each name it is asked for, so the test can check both the results and which endpoints needed a
 * lookup.
 */
#include <gtest/gtest.h>

#include <map>

#include "WireGuard/EndpointResolver.h"

namespace {

using WireGuard::EndpointResolver;

TEST(EndpointResolverTest, HostNamesBecomeAddressesPreferringIpv4) {
    const std::map<QString, QList<QHostAddress>> names = {
        {"dual.example", {QHostAddress("2001:db8::5"), QHostAddress("192.0.2.5"), QHostAddress("192.0.2.6")}},
        {"six.example", {QHostAddress("2001:db8::7"), QHostAddress("2001:db8::8")}},
        {"gone.example", {}},
    };
    std::vector<QString> lookedUp;
    const EndpointResolver resolver([&](const QString& host) {
        lookedUp.push_back(host);
        const auto found = names.find(host);
        return found == names.end() ? QList<QHostAddress>() : found->second;
    });
    // No value is expected when the lookup finds nothing or when the port or host is missing.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"dual.example:51820", "192.0.2.5:51820"},
        {"six.example:51820", "[2001:db8::7]:51820"},
        {"gone.example:51820", std::nullopt},
        {"198.51.100.3:33535", "198.51.100.3:33535"},
        {"[2001:db8::9]:33535", "[2001:db8::9]:33535"},
        {"no-port", std::nullopt},
        {":33535", std::nullopt},
    };
    for (const auto& [endpoint, expected] : cases) {
        SCOPED_TRACE(endpoint);
        EXPECT_EQ(resolver.resolve(endpoint), expected);
    }
    // Literal addresses never reach the resolver.
    EXPECT_EQ(lookedUp, (std::vector<QString>{"dual.example", "six.example", "gone.example"}));
}

}  // namespace
