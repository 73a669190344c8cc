/*
 * Sends one request datagram, then reads datagrams until one from the expected endpoint answers it
 * or the time runs out. The endpoint sent to and the one listened for are separate arguments, so
 * an answer may be required from another address or port. An absent result covers a short request,
 * a failed send, a socket error and a timeout alike.
 */
#include "Helper/IPCListener/Win/PacketServices/StunTransaction.h"

#include <array>

#include "Helper/IPCListener/Win/PacketServices/StunMessage.h"

std::optional<StunTransaction::Answer> StunTransaction::run(
    Os::UdpSocket& socket, const std::vector<std::uint8_t>& request, const std::string& destinationAddress,
    std::uint16_t destinationPort, const std::string& expectedAddress, std::uint16_t expectedPort,
    std::chrono::milliseconds limit) {
    if (request.size() < StunMessage::kHeaderBytes) return std::nullopt;
    const long sent = socket.sendTo(request.data(), request.size(), destinationAddress, destinationPort);
    if (sent != static_cast<long>(request.size())) return std::nullopt;
    // One deadline covers the whole wait, so strangers' datagrams cannot prolong it: with a limit
    // of 500 ms and a stray after 200 ms, the next receive gets about 300 ms.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<std::uint8_t, kReceiveBufferBytes> buffer{};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast above drops fractions, so less than 1 ms left counts as zero and ends the wait.
        if (left.count() <= 0 || socket.setReceiveTimeout(left) != 0) return std::nullopt;
        const auto received = socket.receiveFrom(buffer.data(), buffer.size());
        using Status = Os::UdpSocket::Received::Status;
        // A datagram too long for a Binding answer is somebody else's; skip it like any stranger.
        if (received.status == Status::Truncated) continue;
        if (received.status != Status::Ok) return std::nullopt;
        if (received.senderAddress != expectedAddress || received.senderPort != expectedPort) continue;
        if (!StunMessage::isAnswerTo(request, buffer.data(), received.size)) continue;
        return Answer{{buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received.size)},
                      received.senderAddress,
                      received.senderPort};
    }
}
