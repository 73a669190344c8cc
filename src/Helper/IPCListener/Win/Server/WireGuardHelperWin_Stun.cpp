// STUN through a tunnel's own UDP socket: only the tunnel process can send from the port it holds.
#include "Helper/IPCListener/Win/PacketServices/StunClient.h"
#include "Helper/IPCListener/Win/Server/ArgumentValidation.h"
#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Helper/IPCListener/Win/Server/WireGuardHelperWin.h"
#include "Helper/IPCListener/Win/WireGuardProcess/UapiStunRequest.h"
#include "Helper/IPCListener/Win/WireGuardProcess/UapiText.h"
#include "Os/WireGuardControlSocket.h"
#include "Utils/CoreLogger.h"

namespace {

constexpr int kStunTimeoutMs = 1500;
// The process answers once its own STUN time-out has passed; beyond this margin it is stuck.
constexpr std::chrono::milliseconds kStunReplyLimitMs{kStunTimeoutMs + 1500};
constexpr std::size_t kMaxStunReplyBytes = 4096;

}  // namespace

std::optional<std::string> WireGuardHelperWin::stunThroughTunnel(const std::u16string& interfaceName,
                                                                 const std::string& host, std::uint16_t port) {
    if (!isValidInterfaceName(interfaceName)) return std::nullopt;
    const std::string name = toUtf8(interfaceName);
    const std::string address = StunClient::resolveIpv4Host(host);
    if (address.empty()) {
        CoreLogger::warning("[STUN][" + name + "] " + host + " has no IPv4 address, nothing to ask", __FILE__,
                            __LINE__);
        return std::nullopt;
    }
    if (port == 0) port = kDefaultStunPort;

    Os::WireGuardControlSocket socket;
    if (const int error = socket.open(name)) {
        CoreLogger::error("[STUN] Failed to open pipe for interface " + name + ". Error: " + std::to_string(error),
                          __FILE__, __LINE__);
        return std::nullopt;
    }
    std::string reply;
    // A failed write is not logged by itself: it shows as the "no answer" line below.
    if (socket.send(buildUapiStunRequest(address, port, kStunTimeoutMs), kStunReplyLimitMs) == 0) {
        reply = socket.receiveReply(kStunReplyLimitMs, kMaxStunReplyBytes);
    }
    socket.close();

    const StunUapiReply answer = parseStunUapiReply(reply);
    const std::string prefix =
        "[STUN][" + name + "] Through wireguard-go via " + host + " (" + address + ":" + std::to_string(port) + "): ";
    if (!answer.endpoint.empty()) {
        CoreLogger::debug(prefix + answer.endpoint, __FILE__, __LINE__);
        return answer.endpoint;
    }
    if (answer.hasErrno) {
        CoreLogger::warning(prefix + "errno=" + std::to_string(answer.errnoValue), __FILE__, __LINE__);
    } else {
        CoreLogger::warning(prefix + "no answer (a wireguard-go without stun=1?)", __FILE__, __LINE__);
    }
    return std::nullopt;
}
