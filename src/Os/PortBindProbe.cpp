/*
 * The bind itself is the test, and any failure counts, whatever its errno. SO_REUSEADDR is not
 * set, so a TCP port whose old connections linger in TIME_WAIT also reads as in use.
 */
#include "Os/PortBindProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Os {

bool PortBindProbe::isInUse(bool tcp, std::uint16_t port) {
    const int descriptor = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool failed = ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0;
    ::close(descriptor);
    return failed;
}

}  // namespace Os
