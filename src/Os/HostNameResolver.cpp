/*
 * Turns a host name into one address text. Both public methods get a result list from lookUp(),
 * which returns null for a refused name as well as a failed lookup; they copy the text they want
 * and must free the list themselves. resolveIpv4() stops at its first usable entry, while
 * resolve() reads the whole list to prefer IPv4.
 */
#include "Os/HostNameResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace Os {
namespace {

addrinfo* lookUp(const std::string& hostName, int family) {
    // c_str() would end at an embedded NUL, and a shorter name than the one given would be looked
    // up.
    if (hostName.empty() || hostName.find('\0') != std::string::npos) return nullptr;
    addrinfo hints{};
    hints.ai_family = family;
    // Without one socket type, getaddrinfo() may list the same address once for each type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &results) != 0) return nullptr;
    return results;
}

}  // namespace

std::optional<std::string> HostNameResolver::resolveIpv4(const std::string& hostName) {
    addrinfo* results = lookUp(hostName, AF_INET);
    std::optional<std::string> first;
    for (const addrinfo* entry = results; entry != nullptr && !first; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text))) first = text;
    }
    // The list is null after a failed lookup, which skipped the loop and left the result absent.
    if (results != nullptr) ::freeaddrinfo(results);
    return first;
}

std::optional<std::string> HostNameResolver::resolve(const std::string& hostName) {
    addrinfo* results = lookUp(hostName, AF_UNSPEC);
    if (results == nullptr) return std::nullopt;
    std::optional<std::string> firstIpv4;
    std::optional<std::string> firstIpv6;
    // Does not stop at an IPv6 address, since an IPv4 one may come later in the list and is
    // preferred.
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ai_family == AF_INET && !firstIpv4) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text))) firstIpv4 = text;
        } else if (entry->ai_family == AF_INET6 && !firstIpv6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            if (::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof(text))) firstIpv6 = text;
        }
    }
    ::freeaddrinfo(results);
    return firstIpv4 ? firstIpv4 : firstIpv6;
}

}  // namespace Os
