/*
 * Runs StunTransaction over real loopback sockets against a server thread that serves a single
 * request. The thread hands the request to the test's script, which sends any mix of good and bad
 * answers, while the client side waits in exchange() until an answer is accepted or the time limit
 * passes. The script builds its answers from the request it received, since a match depends on the
 * transaction id.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "Helper/IPCListener/Win/PacketServices/StunMessage.h"
#include "Helper/IPCListener/Win/PacketServices/StunTransaction.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Kept short because the test without a real answer waits for the whole of it.
constexpr auto kShortLimit = std::chrono::milliseconds(400);

// A Binding success answer to the request, mapping 192.0.2.1:32853, or with forged 192.0.2.66.
Bytes answerTo(const Bytes& request, bool forged = false) {
    Bytes answer{0x01, 0x01, 0x00, 0x0c};
    // Bytes 4 to 19 are the magic cookie and the transaction id; copying both is what makes this
    // an answer to the request.
    answer.insert(answer.end(), request.begin() + 4, request.begin() + 20);
    // The byte is XORed with the cookie's last byte: 0x43 ^ 0x42 = 1, the end of 192.0.2.1. The
    // forged value gives another address, so a forgery taken by mistake shows in the mapped
    // address.
    const std::uint8_t lastAddressByte = forged ? 0x01 : 0x43;
    answer.insert(answer.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, lastAddressByte});
    return answer;
}

// A STUN server on loopback whose answers a script writes: the script gets the request and the address it
// came from, and sends what it likes from the server's socket or from a second one.
class ScriptedStunServer {
public:
    using Script = std::function<void(const Bytes& request, Os::UdpSocket& server, Os::UdpSocket& stranger,
                                      const std::string& clientAddress, std::uint16_t clientPort)>;

    // EXPECT is used because a fatal ASSERT cannot return from a constructor. Both sockets are
    // bound before the thread starts, so port() is valid as soon as the server exists.
    explicit ScriptedStunServer(Script script) {
        EXPECT_EQ(server_.open(), 0);
        EXPECT_EQ(server_.bind("127.0.0.1", 0), 0);
        EXPECT_EQ(stranger_.open(), 0);
        EXPECT_EQ(stranger_.bind("127.0.0.1", 0), 0);
        // If no request arrives, the thread gives up after 2 s, so the join in the destructor
        // cannot hang.
        server_.setReceiveTimeout(std::chrono::seconds(2));
        thread_ = std::thread([this, script] {
            Bytes buffer(64);
            const auto received = server_.receiveFrom(buffer.data(), buffer.size());
            if (received.status != Os::UdpSocket::Received::Status::Ok) return;
            buffer.resize(received.size);
            script(buffer, server_, stranger_, received.senderAddress, received.senderPort);
        });
    }
    // The thread uses the sockets, so it has to end before they are destroyed.
    ~ScriptedStunServer() { thread_.join(); }

    std::uint16_t port() const { return portOf(server_); }

    static std::uint16_t portOf(const Os::UdpSocket& socket) {
        const std::string local = socket.localAddress();
        return static_cast<std::uint16_t>(std::stoi(local.substr(local.find(':') + 1)));
    }

private:
    Os::UdpSocket server_;
    Os::UdpSocket stranger_;
    std::thread thread_;
};

class StunTransactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(client_.open(), 0);
        ASSERT_EQ(client_.bind("127.0.0.1", 0), 0);
    }

    // Both address and port pairs are the server's own: the answer has to come from where the
    // request went.
    std::optional<StunTransaction::Answer> exchange(const ScriptedStunServer& server) {
        return StunTransaction::run(client_, request_, "127.0.0.1", server.port(), "127.0.0.1", server.port(),
                                    kShortLimit);
    }

    static void send(Os::UdpSocket& from, const Bytes& bytes, const std::string& address, std::uint16_t port) {
        from.sendTo(bytes.data(), bytes.size(), address, port);
    }

    Os::UdpSocket client_;
    Bytes request_ = StunMessage::buildStunBindingRequest(false, false);
};

TEST_F(StunTransactionTest, ForgedAndForeignAnswersAreSkippedUntilTheRealOne) {
    ScriptedStunServer server([](const Bytes& request, Os::UdpSocket& socket, Os::UdpSocket& stranger,
                                 const std::string& client, std::uint16_t port) {
        Bytes wrongId = answerTo(request, true);
        // Flipping all bits of the last id byte makes it differ from the request's, whatever
        // random value it had.
        wrongId[19] ^= 0xFF;
        send(socket, wrongId, client, port);
        // Right id, wrong sender: what an attacker who saw the request could send.
        send(stranger, answerTo(request, true), client, port);
        // One datagram is far larger than an answer and the next is one byte short of a header.
        // The real answer is sent last, so it is reached only if everything before it is skipped.
        send(socket, Bytes(600, 0x01), client, port);
        send(socket, Bytes(19, 0x01), client, port);
        send(socket, answerTo(request), client, port);
    });
    const auto answer = exchange(server);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->sourcePort, server.port());
    std::string mapped;
    StunEndpoint other{"", 0};
    StunMessage::parseStunAttributes(answer->bytes.data(), answer->bytes.size(), mapped, other);
    EXPECT_EQ(mapped, "192.0.2.1:32853");
}

TEST_F(StunTransactionTest, OnlyForgeriesMeanNoAnswerAtTheTimeLimit) {
    // This answer is right in every byte and comes from the wrong socket, so nothing but the check
    // of the sender can refuse it.
    ScriptedStunServer server([](const Bytes& request, Os::UdpSocket&, Os::UdpSocket& stranger,
                                 const std::string& client,
                                 std::uint16_t port) { send(stranger, answerTo(request), client, port); });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(exchange(server).has_value());
    // At least 380 ms must have passed, so the refused answer did not end the wait early. The 20
    // ms are slack for timer precision.
    EXPECT_GE(std::chrono::steady_clock::now() - began, kShortLimit - std::chrono::milliseconds(20));
}

}  // namespace
