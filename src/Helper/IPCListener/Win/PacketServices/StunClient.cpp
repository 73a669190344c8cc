/*
 * Asks one STUN server which public address and port it sees for a fresh local socket, and
 * supplies the built-in server list. stunBind opens and binds the socket, resolves the server,
 * runs a single transaction and parses the answer. A failure at any of these steps gives an absent
 * result without saying which step it was.
 */
#include "Helper/IPCListener/Win/PacketServices/StunClient.h"

#include <chrono>

#include "Helper/IPCListener/Win/PacketServices/StunMessage.h"
#include "Helper/IPCListener/Win/PacketServices/StunTransaction.h"
#include "Os/HostNameResolver.h"
#include "Os/UdpSocket.h"

namespace StunClient {

const std::vector<StunEndpoint>& builtInStunServers() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid.
    static const std::vector<StunEndpoint> servers{
        {"stun.nextcloud.com", 3478},   {"stun.stunprotocol.org", 3478},
        {"stun.sipgate.net", 3478},     {"stun.voip.blackberry.com", 3478},
        {"stun.antisip.com", 3478},     {"stun.voipgate.com", 3478},
        {"stun.1und1.de", 3478},        {"stun.gmx.net", 3478},
        {"stun.gmx.de", 3478},          {"stun.web.de", 3478},
        {"stun.t-online.de", 3478},     {"stun.easybell.de", 3478},
        {"stun.freeswitch.org", 3478},  {"stun.sipnet.net", 3478},
        {"stun.sipnet.ru", 3478},       {"stun.ekiga.net", 3478},
        {"stun.ideasip.com", 3478},     {"stun.schlund.de", 3478},
        {"stun.voiparound.com", 3478},  {"stun.voipbuster.com", 3478},
        {"stun.voipstunt.com", 3478},   {"stun.12connect.com", 3478},
        {"stun.counterpath.com", 3478}, {"stun.nextcloud.com", 443},
    };
    return servers;
}

std::string resolveIpv4Host(const std::string& host) {
    return Os::HostNameResolver::resolveIpv4(host).value_or(std::string());
}

std::optional<std::pair<std::string, std::string>> stunBind(const StunEndpoint& server, std::uint16_t localPort,
                                                            double timeoutSeconds) {
    Os::UdpSocket socket;
    // Binding comes before the name lookup, so a local port already in use fails at once without
    // waiting for DNS.
    if (socket.open() != 0 || socket.bind("0.0.0.0", localPort) != 0) return std::nullopt;
    const std::string address = resolveIpv4Host(server.host);
    if (address.empty()) return std::nullopt;
    // Fractions of a millisecond are cut off: 2.5 seconds become 2500 ms, 0.0004 seconds become 0.
    const auto limit = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
    // The server's address and port are given twice, as destination and as the only source an
    // answer is accepted from.
    const auto answer = StunTransaction::run(socket, StunMessage::buildStunBindingRequest(false, false), address,
                                             server.port, address, server.port, limit);
    if (!answer) return std::nullopt;
    std::string mappedAddress;
    // Needed only because the parser writes to it; its content is not used here.
    StunEndpoint otherAddress;
    otherAddress.port = 0;
    StunMessage::parseStunAttributes(answer->bytes.data(), answer->bytes.size(), mappedAddress, otherAddress);
    const std::string localAddress = socket.localAddress();
    // The pair is useful only with both halves, so an answer without a mapped address counts as no
    // answer.
    if (mappedAddress.empty() || localAddress.empty()) return std::nullopt;
    return std::make_pair(mappedAddress, localAddress);
}

}  // namespace StunClient
