/*
 * Carries an IPv4 route between three forms: the record's text fields, a one-line text that
 * another process can read back, and the binary route that Os::RouteTable takes. install and
 * remove both go through toRoute, which refuses an incomplete record before the kernel is asked
 * for anything. A record read from text has passed the same address and interface checks as one
 * built in memory.
 */
#include "Platform/EndpointRouteRecord.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "Os/RouteTable.h"
#include "Platform/SystemNetworkState.h"

// The header spells these numbers out instead of including cerrno; this stops the build where the
// platform's values differ.
static_assert(EndpointRouteRecord::kAlreadyPresent == EEXIST && EndpointRouteRecord::kNotFound == ESRCH &&
              EndpointRouteRecord::kIncomplete == EINVAL);

namespace {

constexpr std::uint8_t kMaxPrefixLength = 32;
constexpr std::uint8_t kRecordedPrefixLength = 32;
constexpr int kInterfaceDigits = 16;

// The result stays in network byte order. An embedded NUL is refused because inet_pton would stop
// there and accept the text before it.
std::optional<std::uint32_t> parseIpv4(const std::string& text) {
    in_addr address{};
    if (text.empty() || text.find('\0') != std::string::npos || ::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return std::nullopt;
    }
    return address.s_addr;
}

std::string hex16(std::uint64_t value) {
    char text[kInterfaceDigits + 1];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// isComplete has parsed both addresses, so the dereferences below cannot fail. The index is
// bounded here because the cast to int would change a larger one; such a record counts as
// incomplete too.
std::optional<Os::Ipv4Route> toRoute(const EndpointRouteRecord& record) {
    if (!record.isComplete() || record.interfaceLuid > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
    Os::Ipv4Route route;
    route.destination = *parseIpv4(record.destination);
    route.prefixLength = record.prefixLength;
    route.gateway = *parseIpv4(record.gateway);
    route.interfaceIndex = static_cast<int>(record.interfaceLuid);
    return route;
}

}  // namespace

bool EndpointRouteRecord::isComplete() const {
    return interfaceLuid != 0 && prefixLength <= kMaxPrefixLength && parseIpv4(destination) && parseIpv4(gateway);
}

// The prefix length is not written, so only a /32 route survives the round trip through
// fromRecordText.
std::string EndpointRouteRecord::toRecordText() const {
    return destination + " " + gateway + " " + hex16(interfaceLuid);
}

std::optional<EndpointRouteRecord> EndpointRouteRecord::fromRecordText(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> tokens;
    std::string token;
    while (stream >> token) tokens.push_back(token);
    if (tokens.size() != 3) return std::nullopt;
    const auto destination = SystemNetworkState::normalizeIpv4(tokens[0]);
    const auto gateway = SystemNetworkState::normalizeIpv4(tokens[1]);
    if (!destination || !gateway) return std::nullopt;
    std::uint64_t luid = 0;
    try {
        std::size_t used = 0;
        luid = std::stoull(tokens[2], &used, 16);
        // stoull stops at the first character that is no hex digit: "12zz" gives 0x12 with used 2
        // of 4, and is refused.
        if (used != tokens[2].size()) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // stoull also takes a sign, which no written record has.
    if (luid == 0 || tokens[2].find_first_of("+-") != std::string::npos) return std::nullopt;
    return EndpointRouteRecord{*destination, kRecordedPrefixLength, *gateway, luid};
}

std::string EndpointRouteRecord::describe() const {
    return destination + "/" + std::to_string(prefixLength) + " via " + gateway + " on interface 0x" +
           hex16(interfaceLuid);
}

int EndpointRouteRecord::install(std::uint32_t metric) const {
    auto route = toRoute(*this);
    if (!route) return kIncomplete;
    route->metric = metric;
    return Os::RouteTable::addOwnIpv4(*route);
}

// The record holds no metric, so the route is passed on with the default one of Os::Ipv4Route.
int EndpointRouteRecord::remove() const {
    const auto route = toRoute(*this);
    if (!route) return kIncomplete;
    return Os::RouteTable::removeOwnIpv4(*route);
}
