// The configuration model against a real userspace WireGuard: the batches of every difference, sent to
// Debian's wireguard-go, leave the device with exactly the wanted configuration, and its "get=1" replies
// parse back into that configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Helper/IPCListener/Common/UapiConfig.h"
#include "NetworkNamespaceFixture.h"
#include "Os/UnixSocketConnection.h"

namespace {

using Lines = std::vector<std::string>;
constexpr const char* kInterface = "wgq0";
constexpr auto kUapiLimit = std::chrono::seconds(10);

// Clamped Curve25519 private key and two arbitrary peer keys, in UAPI hex.
const std::string kPrivateKey = "a8" + std::string(60, '1') + "51";
const std::string kPeerA = std::string(64, '2');
const std::string kPeerB = std::string(64, '3');
const std::string kPresharedKey = std::string(64, '4');

std::string batchText(const Lines& batch) {
    std::string text;
    for (const auto& line : batch) text += line + "\n";
    return text + "\n";
}

// A get reply as the model's lines: without the status line, which is not configuration.
Lines configurationLines(const std::string& reply) {
    Lines lines;
    std::istringstream stream(reply);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.rfind("errno=", 0) != 0) lines.push_back(line);
    }
    return lines;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The device keeps allowed IPs in its own order; the model keeps the order they were given in.
UapiConfig withSortedAllowedIps(UapiConfig config) {
    for (auto& [key, peer] : config.peers) std::sort(peer.allowedIps.begin(), peer.allowedIps.end());
    return config;
}

class UapiConfigWireGuardGoTest : public QuillmereTest::NetworkNamespaceFixture {
protected:
    void SetUp() override {
        NetworkNamespaceFixture::SetUp();
        if (IsSkipped() || HasFailure()) return;
        host_ = addNamespace();
        start(host_, {"wireguard-go", "-f", kInterface}, scratchDirectory() + "/wireguard-go.log");
        socketPath_ = wireguardDirectory(host_) + "/" + kInterface + ".sock";
        ASSERT_TRUE(QuillmereTest::waitUntil(
            [this] {
                std::string error;
                return Os::UnixSocketConnection::connectTo(socketPath_, error).has_value();
            },
            kUapiLimit))
            << "wireguard-go did not open " << socketPath_;
    }

    std::string exchange(const std::string& request) {
        std::string error;
        auto connection = Os::UnixSocketConnection::connectTo(socketPath_, error);
        EXPECT_TRUE(connection) << error;
        if (!connection) return {};
        EXPECT_EQ(connection->writeAll(request, kUapiLimit).status, Os::UnixSocketConnection::Status::Ok);
        std::string reply;
        char byte = 0;
        // One reply ends with an empty line.
        while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\n\n") != 0) {
            const auto read = connection->readExact(&byte, 1, kUapiLimit);
            if (read.status != Os::UnixSocketConnection::Status::Ok) break;
            reply.push_back(byte);
        }
        return reply;
    }

    UapiConfig deviceConfiguration() {
        const UapiParseResult parsed = UapiConfig::parse(configurationLines(exchange("get=1\n\n")));
        EXPECT_TRUE(parsed.succeeded) << parsed.parseError;
        return parsed.config;
    }

    std::string host_;
    std::string socketPath_;
};

TEST_F(UapiConfigWireGuardGoTest, DifferencesApplyToARealDevice) {
    struct Step {
        const char* name;
        Lines wanted;
    };
    // The listen port is always set: without one the device picks a random port of its own.
    const Step steps[] = {
        {"interface and one peer",
         {"private_key=" + kPrivateKey, "listen_port=51820", "public_key=" + kPeerA, "endpoint=127.0.0.1:51000",
          "allowed_ip=10.9.0.2/32", "allowed_ip=10.9.1.0/24"}},
        {"second peer with every field",
         {"private_key=" + kPrivateKey, "listen_port=51820", "public_key=" + kPeerA, "endpoint=127.0.0.1:51000",
          "allowed_ip=10.9.0.2/32", "allowed_ip=10.9.1.0/24", "public_key=" + kPeerB, "preshared_key=" + kPresharedKey,
          "endpoint=127.0.0.1:51001", "persistent_keepalive_interval=25", "allowed_ip=10.9.0.3/32"}},
        {"changed port, endpoint and allowed IPs; keepalive and preshared key dropped",
         {"private_key=" + kPrivateKey, "listen_port=51821", "public_key=" + kPeerA, "endpoint=127.0.0.1:51002",
          "allowed_ip=10.9.2.0/24", "public_key=" + kPeerB, "endpoint=127.0.0.1:51001", "allowed_ip=10.9.0.3/32"}},
        {"first peer removed, fwmark set",
         {"private_key=" + kPrivateKey, "listen_port=51821", "fwmark=42", "public_key=" + kPeerB,
          "endpoint=127.0.0.1:51001", "allowed_ip=10.9.0.3/32"}},
        {"a peer without an endpoint, with a keep-alive",
         {"private_key=" + kPrivateKey, "listen_port=51821", "fwmark=42", "public_key=" + kPeerA,
          "preshared_key=" + kPresharedKey, "persistent_keepalive_interval=7", "allowed_ip=10.9.0.2/32",
          "public_key=" + kPeerB, "endpoint=127.0.0.1:51001", "allowed_ip=10.9.0.3/32"}},
        {"its first endpoint (the peer made anew), and another peer's endpoint moved with a keep-alive",
         {"private_key=" + kPrivateKey, "listen_port=51821", "fwmark=42", "public_key=" + kPeerA,
          "preshared_key=" + kPresharedKey, "endpoint=127.0.0.1:51003", "persistent_keepalive_interval=7",
          "allowed_ip=10.9.0.2/32", "public_key=" + kPeerB, "endpoint=127.0.0.1:51004",
          "persistent_keepalive_interval=7", "allowed_ip=10.9.0.3/32"}},
        {"private key and every peer removed", {"listen_port=51821"}},
    };
    UapiConfig current;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const UapiParseResult wanted = UapiConfig::parse(step.wanted);
        ASSERT_TRUE(wanted.succeeded) << wanted.parseError;
        const UapiSetBatches difference = UapiConfig::diffToSetBatch(current, wanted.config);
        EXPECT_TRUE(difference.hasChanges);
        for (const auto& batch : difference.batches) {
            EXPECT_EQ(exchange(batchText(batch)), "errno=0\n\n") << batchText(batch);
        }
        EXPECT_EQ(withSortedAllowedIps(deviceConfiguration()), withSortedAllowedIps(wanted.config));
        current = wanted.config;
        EXPECT_FALSE(UapiConfig::diffToSetBatch(current, deviceConfiguration()).hasChanges);
    }
}

// A server's peer that was never heard from has tried a handshake without an endpoint, and wireguard-go then holds
// back the next one for 5 s (its RekeyTimeout). Given an endpoint (the client's public mapping of a NAT traversal),
// its first packet must still leave at once: it opens the server's NAT for the client punching from behind its own.
TEST_F(UapiConfigWireGuardGoTest, APeerGivenItsFirstEndpointSendsToItBeforeTheHandshakeBackOffEnds) {
    const std::string received = scratchDirectory() + "/endpoint.log";
    start(host_,
          {"python3", "-c",
           "import socket\n"
           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
           "s.bind(('127.0.0.1', 51009))\n"
           "print('ready', flush=True)\n"
           "data, _ = s.recvfrom(2048)\n"
           "print('type', data[0], flush=True)\n"},
          received);
    ASSERT_TRUE(
        QuillmereTest::waitUntil([&] { return readFile(received).find("ready") != std::string::npos; }, kUapiLimit));
    runOk(host_, {"ip", "link", "set", kInterface, "up"});
    const Lines silent{"private_key=" + kPrivateKey, "listen_port=51820", "public_key=" + kPeerA,
                       "persistent_keepalive_interval=7", "allowed_ip=10.9.0.2/32"};
    Lines reachable = silent;
    reachable.insert(reachable.begin() + 3, "endpoint=127.0.0.1:51009");

    const auto backOffEnds = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const Lines& wanted : {silent, reachable}) {
        for (const auto& batch :
             UapiConfig::diffToSetBatch(deviceConfiguration(), UapiConfig::parse(wanted).config).batches) {
            ASSERT_EQ(exchange(batchText(batch)), "errno=0\n\n") << batchText(batch);
        }
    }
    // The handshake initiation (message type 1) arrives well before the device's own retry could send it.
    EXPECT_TRUE(QuillmereTest::waitUntil(
        [&] { return readFile(received).find("type 1") != std::string::npos; },
        std::chrono::duration_cast<std::chrono::milliseconds>(backOffEnds - std::chrono::steady_clock::now())))
        << readFile(received);
}

TEST_F(UapiConfigWireGuardGoTest, DeviceRefusesWhatTheModelRefuses) {
    EXPECT_EQ(exchange("set=1\nlisten_port=abc\n\n"), "errno=-22\n\n");
    EXPECT_FALSE(UapiConfig::parse({"listen_port=abc"}).succeeded);
    EXPECT_NE(exchange("set=1\nendpoint=127.0.0.1:1\n\n"), "errno=0\n\n");
    EXPECT_FALSE(UapiConfig::parse({"endpoint=127.0.0.1:1"}).succeeded);
}

}  // namespace
