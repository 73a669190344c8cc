/*
 * Answers questions about one interface from the kernel's current tables, keeping nothing between
 * calls. Callers turn a name into an index with indexOf and pass that to the other two, which
 * translate it back because the ioctl and getifaddrs go by name.
 */
#include "Os/NetworkInterface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace Os {

std::optional<int> NetworkInterface::indexOf(const std::string& name) {
    // IF_NAMESIZE counts the terminator, so 15 characters is the longest name. With a zero byte
    // inside, c_str() would end early and could match another interface.
    if (name.empty() || name.size() >= IF_NAMESIZE || name.find('\0') != std::string::npos) return std::nullopt;
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) return std::nullopt;
    return static_cast<int>(index);
}

bool NetworkInterface::isLoopbackOrPointToPoint(int index) {
    ifreq request{};
    if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), request.ifr_name) == nullptr) return false;
    const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    const bool read = ::ioctl(descriptor, SIOCGIFFLAGS, &request) == 0;
    ::close(descriptor);
    // False also covers an interface that is gone or could not be read.
    return read && (request.ifr_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0;
}

std::optional<std::string> NetworkInterface::firstIpv4Address(int index) {
    char name[IF_NAMESIZE] = {};
    if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), name) == nullptr) return std::nullopt;
    ifaddrs* addresses = nullptr;
    if (::getifaddrs(&addresses) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (const ifaddrs* entry = addresses; entry != nullptr && !found; entry = entry->ifa_next) {
        // getifaddrs lists entries without an address too, with a null ifa_addr.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (std::strcmp(entry->ifa_name, name) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr) found = text;
    }
    ::freeifaddrs(addresses);
    return found;
}

}  // namespace Os
