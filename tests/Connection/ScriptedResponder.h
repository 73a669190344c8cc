#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Os/UdpSocket.h"

// A responder on 127.0.0.1 standing in for the helper's: each probe it receives goes to answer, which returns
// the datagrams to send back from the responder's own port (none: the probe is lost). A second socket can send
// from another port.
class ScriptedResponder {
public:
    using Answer = std::function<std::vector<std::string>(const std::string& probe)>;
    // Sends each probe back as it came.
    static std::vector<std::string> echo(const std::string& probe) { return {probe}; }

    explicit ScriptedResponder(Answer answer) : answer(std::move(answer)) {
        socket.open();
        socket.bind("127.0.0.1", 0);
        stranger.open();
        stranger.bind("127.0.0.1", 0);
        const std::string local = socket.localAddress();
        port = static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
        worker = std::thread([this] { serve(); });
    }
    ~ScriptedResponder() {
        socket.shutdown();
        worker.join();
    }

    // What the second socket, not the responder's port, sends before the scripted answers of each probe.
    std::function<std::string(const std::string& probe)> fromStranger;
    std::uint16_t port = 0;
    std::atomic<int> probes{0};

private:
    void serve() {
        char buffer[2048];
        for (;;) {
            const auto received = socket.receiveFrom(buffer, sizeof(buffer));
            if (received.status == Os::UdpSocket::Received::Status::ShutDown ||
                received.status == Os::UdpSocket::Received::Status::Failed) {
                return;
            }
            if (received.status != Os::UdpSocket::Received::Status::Ok) continue;
            ++probes;
            const std::string probe(buffer, received.size);
            if (fromStranger) {
                const std::string forged = fromStranger(probe);
                stranger.sendTo(forged.data(), forged.size(), received.senderAddress, received.senderPort);
            }
            for (const auto& reply : answer(probe)) {
                socket.sendTo(reply.data(), reply.size(), received.senderAddress, received.senderPort);
            }
        }
    }

    Answer answer;
    Os::UdpSocket socket;
    Os::UdpSocket stranger;
    std::thread worker;
};
