// The relay over loopback: both directions, a third source ignored even before the devices speak, a
// side's NAT rebinding followed, reflection refused, one session per pair, ports at random, unused
// offers withdrawn, the idle time-out, the caps per account and per client address, no side taken from
// the relay's own sockets, and a deployment's refusal of relays for links from non-public addresses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonArray>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTest>
#include <QUdpSocket>
#include <QtEndian>

#include "DevServiceFixture.h"
#include "WireGuardHandshake.h"

using namespace DevServiceTest;

namespace {

const QString kRelayedServer = "51515151-5151-4151-8151-515151515151";
const QString kRelayedClient = "c1c1c1c1-c1c1-41c1-81c1-c1c1c1c1c1c1";
constexpr int kRelayIdleMs = 2000;
constexpr int kRelayOfferMs = 300;

class DevServiceRelayTest : public DevServiceFixture {
protected:
    QStringList serviceArguments() const override {
        return {"--relay-idle-ms",  QString::number(kRelayIdleMs),
                "--relay-offer-ms", QString::number(kRelayOfferMs),
                "--relay-ports",    "47100-47199"};
    }
    void SetUp() override {
        DevServiceFixture::SetUp();
        if (HasFatalFailure()) return;
        const Account owner = mint("relay@lab.test");
        server_ = linkAs(kRelayedServer, owner, "server", testKey('S'));
        client_ = linkAs(kRelayedClient, owner, "client");
        grant(*server_, *client_, testKey('C'));
    }
    QJsonObject requestRelay() {
        client_->send(
            "VPN_PROXY_REQUEST",
            {{"request_id", newId()}, {"client_device_id", kRelayedClient}, {"server_device_id", kRelayedServer}});
        const auto atServer = server_->waitFor("VPN_PROXY_RESPONSE");
        const auto atClient = client_->waitFor("VPN_PROXY_RESPONSE");
        EXPECT_TRUE(atServer && atClient);
        return atClient ? atClient->payload.toObject() : QJsonObject{};
    }
    struct RelayOffer {
        quint16 serverPort;
        quint16 clientPort;
        QHostAddress relay;
    };
    RelayOffer offeredRelay() {
        const QJsonObject offer = requestRelay();
        return {static_cast<quint16>(offer.value("server_port").toInt()),
                static_cast<quint16>(offer.value("client_port").toInt()),
                QHostAddress(offer.value("proxy_host").toString())};
    }
    QJsonArray sessions() { return http_.get(control("/control/relay")).json().value("sessions").toArray(); }

    std::unique_ptr<ScriptedDevice> server_, client_;
};

std::unique_ptr<QUdpSocket> socketOn(const char* address) {
    auto socket = std::make_unique<QUdpSocket>();
    EXPECT_TRUE(socket->bind(QHostAddress(QString::fromLatin1(address)), 0));
    return socket;
}

// A WireGuard handshake message of the given type and size with random contents and the mac1 its receiver, the
// holder of the public key, checks.
QByteArray handshakeFor(char type, int size, const QString& receiverKey) {
    QByteArray message(size - 32, '\0');
    for (qsizetype i = 4; i < message.size(); ++i)
        message[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    message[0] = type;
    return message + DevService::handshakeMac1(message, QByteArray::fromBase64(receiverKey.toLatin1())) +
           QByteArray(16, '\0');
}
QByteArray initiationFor(const QString& receiverKey) { return handshakeFor(1, 148, receiverKey); }
QByteArray responseFor(const QString& receiverKey) { return handshakeFor(2, 92, receiverKey); }

std::optional<QNetworkDatagram> receive(QUdpSocket& socket, int timeoutMs = 1000) {
    if (!QTest::qWaitFor([&] { return socket.hasPendingDatagrams(); }, timeoutMs)) return std::nullopt;
    return socket.receiveDatagram();
}

TEST_F(DevServiceRelayTest, ForwardsOnlyBetweenTheTwoLearntSides) {
    const auto [serverPort, clientPort, relay] = offeredRelay();
    auto serverSide = socketOn("127.0.0.1");
    auto clientSide = socketOn("127.0.0.1");
    auto stranger = socketOn("127.0.0.3");

    // Before the server side has spoken, the client's datagrams have nowhere to go; the server's
    // first keep-alive then finds the client.
    clientSide->writeDatagram("early", relay, serverPort);
    EXPECT_FALSE(receive(*serverSide, 200));
    serverSide->writeDatagram("keepalive", relay, clientPort);
    auto keepalive = receive(*clientSide);
    ASSERT_TRUE(keepalive);
    EXPECT_EQ(keepalive->data(), "keepalive");
    clientSide->writeDatagram("handshake", relay, serverPort);
    auto atServer = receive(*serverSide);
    ASSERT_TRUE(atServer);
    EXPECT_EQ(atServer->data(), "handshake");
    EXPECT_EQ(atServer->senderPort(), clientPort);
    serverSide->writeDatagram("response", relay, clientPort);
    auto atClient = receive(*clientSide);
    ASSERT_TRUE(atClient);
    EXPECT_EQ(atClient->data(), "response");
    EXPECT_EQ(atClient->senderPort(), serverPort);

    // A third source on either port reaches nobody and takes no side over.
    stranger->writeDatagram("intruder", relay, serverPort);
    stranger->writeDatagram("intruder", relay, clientPort);
    EXPECT_FALSE(receive(*serverSide, 200));
    EXPECT_FALSE(receive(*clientSide, 50));
    // The server side's own address on the client port is no new client: nothing comes back to it.
    serverSide->writeDatagram("reflected", relay, serverPort);
    EXPECT_FALSE(receive(*serverSide, 200));
    clientSide->writeDatagram("still-client", relay, serverPort);
    atServer = receive(*serverSide);
    ASSERT_TRUE(atServer);
    EXPECT_EQ(atServer->data(), "still-client");
    EXPECT_FALSE(receive(*stranger, 50));

    const QJsonObject counters = sessions().first().toObject();
    EXPECT_EQ(counters.value("client_to_server_packets").toInt(), 2);
    EXPECT_EQ(counters.value("server_to_client_packets").toInt(), 2);
    EXPECT_EQ(counters.value("dropped_packets").toInt(), 3);
}

TEST_F(DevServiceRelayTest, FollowsASideWhoseSourcePortChangedOnEvidence) {
    const auto [serverPort, clientPort, relay] = offeredRelay();
    auto serverSide = socketOn("127.0.0.1");
    auto clientBefore = socketOn("127.0.0.1");
    serverSide->writeDatagram("keepalive", relay, clientPort);
    QTest::qWait(50);
    clientBefore->writeDatagram("one", relay, serverPort);
    ASSERT_TRUE(receive(*serverSide));

    // The client's NAT gave it a new port: what comes from there is carried, and after a few
    // datagrams in a row the client side moves there.
    auto clientAfter = socketOn("127.0.0.1");
    clientAfter->writeDatagram("two", relay, serverPort);
    auto atServer = receive(*serverSide);
    ASSERT_TRUE(atServer);
    EXPECT_EQ(atServer->data(), "two");
    serverSide->writeDatagram("not yet", relay, clientPort);
    auto atClient = receive(*clientBefore);
    ASSERT_TRUE(atClient);
    EXPECT_EQ(atClient->data(), "not yet");
    for (const char* data : {"three", "four"}) {
        clientAfter->writeDatagram(data, relay, serverPort);
        ASSERT_TRUE(receive(*serverSide));
    }
    serverSide->writeDatagram("back", relay, clientPort);
    atClient = receive(*clientAfter);
    ASSERT_TRUE(atClient);
    EXPECT_EQ(atClient->data(), "back");
    EXPECT_FALSE(receive(*clientBefore, 100));

    // A datagram of a handshake initiation's type and size whose mac1 does not name the server's key is
    // carried but moves nothing; a real initiation for the server, from a new port, moves the side at once.
    auto clientThird = socketOn("127.0.0.1");
    clientThird->writeDatagram(initiationFor(testKey('X')), relay, serverPort);
    ASSERT_TRUE(receive(*serverSide));
    serverSide->writeDatagram("still the old port", relay, clientPort);
    atClient = receive(*clientAfter);
    ASSERT_TRUE(atClient);
    EXPECT_EQ(atClient->data(), "still the old port");
    EXPECT_FALSE(receive(*clientThird, 100));

    clientThird->writeDatagram(initiationFor(testKey('S')), relay, serverPort);
    ASSERT_TRUE(receive(*serverSide));
    serverSide->writeDatagram("handshake response", relay, clientPort);
    atClient = receive(*clientThird);
    ASSERT_TRUE(atClient);
    EXPECT_EQ(atClient->data(), "handshake response");

    // The same for the server side: a handshake meant for the client's key moves it.
    auto serverAfter = socketOn("127.0.0.1");
    serverAfter->writeDatagram(responseFor(testKey('C')), relay, clientPort);
    ASSERT_TRUE(receive(*clientThird));
    clientThird->writeDatagram("to the new server port", relay, serverPort);
    const auto atNewServer = receive(*serverAfter);
    ASSERT_TRUE(atNewServer);
    EXPECT_EQ(atNewServer->data(), "to the new server port");
}

TEST_F(DevServiceRelayTest, ASessionWhosePairCarriesNothingIsWithdrawnWhileOneSideTalks) {
    const auto [serverPort, clientPort, relay] = offeredRelay();
    auto serverSide = socketOn("127.0.0.1");
    // One side alone keeps sending, past the idle time: nothing is carried, so the session goes.
    const bool withdrawn = QTest::qWaitFor(
        [&] {
            serverSide->writeDatagram("keepalive", relay, clientPort);
            return sessions().isEmpty();
        },
        kRelayIdleMs * 3);
    EXPECT_TRUE(withdrawn);
}

TEST_F(DevServiceRelayTest, AnOutsiderSprayingThePortsFirstTakesNoSide) {
    const auto [serverPort, clientPort, relay] = offeredRelay();
    // Not the address either device's link comes from.
    auto outsider = socketOn("127.0.0.3");
    outsider->writeDatagram("claim-client", relay, serverPort);
    outsider->writeDatagram("claim-server", relay, clientPort);
    QTest::qWait(100);

    auto serverSide = socketOn("127.0.0.1");
    auto clientSide = socketOn("127.0.0.1");
    serverSide->writeDatagram("keepalive", relay, clientPort);
    QTest::qWait(50);
    clientSide->writeDatagram("handshake", relay, serverPort);
    const auto atServer = receive(*serverSide);
    ASSERT_TRUE(atServer);
    EXPECT_EQ(atServer->data(), "handshake");
    outsider->writeDatagram("claim-client", relay, serverPort);
    serverSide->writeDatagram("response", relay, clientPort);
    const auto atClient = receive(*clientSide);
    ASSERT_TRUE(atClient);
    EXPECT_EQ(atClient->data(), "response");
    EXPECT_FALSE(receive(*outsider, 100));
}

TEST_F(DevServiceRelayTest, WithdrawsOffersNobodyUsesAndPicksPortsAtRandom) {
    QList<int> serverPorts;
    for (int i = 0; i < 3; ++i) {
        serverPorts.append(requestRelay().value("server_port").toInt());
        ASSERT_EQ(sessions().size(), 1);
        // Well before the idle time-out of a session in use.
        EXPECT_TRUE(QTest::qWaitFor([&] { return sessions().isEmpty(); }, kRelayIdleMs * 3 / 4)) << "the offer stayed";
    }
    EXPECT_NE(serverPorts, (QList<int>{47100, 47100, 47100})) << "the first free ports every time";
    EXPECT_NE(serverPorts, (QList<int>{47100, 47102, 47104})) << "the ports follow each other";
}

TEST_F(DevServiceRelayTest, ReusesTheLiveSessionAndEndsItWhenIdle) {
    const QJsonObject first = requestRelay();
    const QJsonObject again = requestRelay();
    EXPECT_EQ(first, again);
    ASSERT_EQ(sessions().size(), 1);
    // In use by its pair: the idle time-out applies, not the shorter one of an unused offer.
    const QHostAddress relay(first.value("proxy_host").toString());
    auto serverSide = socketOn("127.0.0.1");
    auto clientSide = socketOn("127.0.0.1");
    serverSide->writeDatagram("keepalive", relay, static_cast<quint16>(first.value("client_port").toInt()));
    QTest::qWait(50);
    clientSide->writeDatagram("handshake", relay, static_cast<quint16>(first.value("server_port").toInt()));
    ASSERT_TRUE(receive(*serverSide));
    QTest::qWait(kRelayOfferMs * 3);
    EXPECT_EQ(sessions().size(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return sessions().isEmpty(); }, kRelayIdleMs * 4));
    const QJsonObject fresh = requestRelay();
    EXPECT_NE(fresh.value("session_id"), first.value("session_id"));
}

// A UDP datagram with a source address and port of the sender's choosing, as an attacker forges it.
bool sendForged(const QHostAddress& source, quint16 sourcePort, const QHostAddress& target, quint16 targetPort,
                const QByteArray& data) {
    const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (raw < 0) return false;
    QByteArray packet(20 + 8, '\0');
    auto put16 = [&packet](int at, quint16 value) { qToBigEndian(value, packet.data() + at); };
    auto put32 = [&packet](int at, quint32 value) { qToBigEndian(value, packet.data() + at); };
    packet[0] = 0x45;  // IPv4, a 20-byte header; the kernel fills in the checksum and the id
    put16(2, static_cast<quint16>(packet.size() + data.size()));
    packet[8] = 64;
    packet[9] = IPPROTO_UDP;
    put32(12, source.toIPv4Address());
    put32(16, target.toIPv4Address());
    put16(20, sourcePort);
    put16(22, targetPort);
    put16(24, static_cast<quint16>(8 + data.size()));  // no UDP checksum: allowed over IPv4
    packet += data;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = qToBigEndian(target.toIPv4Address());
    const auto sent = ::sendto(raw, packet.constData(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(raw);
    return sent == packet.size();
}

TEST_F(DevServiceRelayTest, AForgedDatagramFromTheClientsAddressDoesNotMoveItsSide) {
    const auto [serverPort, clientPort, relay] = offeredRelay();
    auto serverSide = socketOn("127.0.0.1");
    auto clientSide = socketOn("127.0.0.1");
    auto elsewhere = socketOn("127.0.0.1");  // the port the forger wants the server's traffic sent to
    serverSide->writeDatagram("keepalive", relay, clientPort);
    QTest::qWait(50);
    clientSide->writeDatagram("one", relay, serverPort);
    ASSERT_TRUE(receive(*serverSide));

    ASSERT_TRUE(sendForged(QHostAddress("127.0.0.1"), elsewhere->localPort(), relay, serverPort, "forged"));
    ASSERT_TRUE(receive(*serverSide));  // carried like anything from the client's address
    serverSide->writeDatagram("for the client", relay, clientPort);
    const auto atClient = receive(*clientSide);
    ASSERT_TRUE(atClient);
    EXPECT_EQ(atClient->data(), "for the client");
    EXPECT_FALSE(receive(*elsewhere, 100));
}

TEST_F(DevServiceRelayTest, TakesNoSideFromTheRelaysOwnSockets) {
    const auto [serverPort, clientPort, relay] = offeredRelay();
    auto serverSide = socketOn("127.0.0.1");
    serverSide->writeDatagram("keepalive", relay, clientPort);
    QTest::qWait(50);
    // The relay's own client port as the client: the session would send the server's datagrams to itself and
    // pass them round for ever.
    ASSERT_TRUE(sendForged(QHostAddress::LocalHost, clientPort, relay, serverPort, "loop"));
    EXPECT_FALSE(receive(*serverSide, 300));
    EXPECT_EQ(sessions().first().toObject().value("client_address").toString(), "");
    serverSide->writeDatagram("response", relay, clientPort);
    QTest::qWait(100);
    EXPECT_EQ(sessions().first().toObject().value("client_to_server_packets").toInt(), 0);

    auto clientSide = socketOn("127.0.0.1");
    clientSide->writeDatagram("handshake", relay, serverPort);
    const auto atServer = receive(*serverSide);
    ASSERT_TRUE(atServer);
    EXPECT_EQ(atServer->data(), "handshake");
    serverSide->writeDatagram("response", relay, clientPort);
    EXPECT_TRUE(receive(*clientSide));
}

// Removing a client ends the grant, not the device's sign-in: its link stays, but nothing between it and
// that server goes through until the server grants it again.
TEST_F(DevServiceRelayTest, ARemovedClientGetsNoRelayOrRendezvousWithItsServerUntilGrantedAgain) {
    const auto [serverPort, clientPort, relay] = offeredRelay();
    auto serverSide = socketOn("127.0.0.1");
    auto clientSide = socketOn("127.0.0.1");
    clientSide->writeDatagram("early", relay, serverPort);
    QTest::qWait(50);
    serverSide->writeDatagram("keepalive", relay, clientPort);
    ASSERT_TRUE(receive(*clientSide));

    server_->send(
        "VPN_REMOVE_PEER",
        {{"request_id", newId()}, {"server_device_id", kRelayedServer}, {"client_device_id", kRelayedClient}});
    const auto removed = server_->waitFor("VPN_REMOVE_PEER_RESPONSE");
    ASSERT_TRUE(removed);
    ASSERT_TRUE(removed->payload.toObject().value("success").toBool());
    // The live session ends with the grant, well before its idle time-out.
    EXPECT_TRUE(sessions().isEmpty());
    clientSide->writeDatagram("handshake", relay, serverPort);
    EXPECT_FALSE(receive(*serverSide, 200));
    const auto list = client_->waitFor("VPN_SERVER_LIST");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->payload.toArray().first().toObject().value("isClientOf"), QJsonValue(false));
    server_->discardFrames();
    client_->discardFrames();

    const QString relayId = newId();
    client_->send(
        "VPN_PROXY_REQUEST",
        {{"request_id", relayId}, {"client_device_id", kRelayedClient}, {"server_device_id", kRelayedServer}});
    const auto relayRefused = client_->waitFor("ERROR");
    ASSERT_TRUE(relayRefused);
    EXPECT_EQ(relayRefused->payload.toObject().value("message"), QJsonValue("Relay unavailable: server offline"));

    client_->send("NAT_TRAVERSAL_REQUEST", {{"request_id", newId()},
                                            {"client_device_id", kRelayedClient},
                                            {"server_device_id", kRelayedServer},
                                            {"external_ip", "198.51.100.4"},
                                            {"external_port", 40123},
                                            {"listening_port", 51821}});
    const auto natRefused = client_->waitFor("NAT_TRAVERSAL_RESPONSE");
    ASSERT_TRUE(natRefused);
    EXPECT_EQ(natRefused->payload.toObject().value("success"), QJsonValue(false));

    server_->send("NAT_TRAVERSAL_RESPONSE", {{"request_id", newId()},
                                             {"client_device_id", kRelayedClient},
                                             {"server_device_id", kRelayedServer},
                                             {"server_external_ip", "203.0.113.7"},
                                             {"server_external_port", 51820},
                                             {"success", true}});
    const auto answerRefused = server_->waitFor("ERROR");
    ASSERT_TRUE(answerRefused);
    EXPECT_EQ(answerRefused->payload.toObject().value("message"), QJsonValue("no connection between these devices"));

    EXPECT_TRUE(server_->quietFor("VPN_PROXY_RESPONSE", 200));
    EXPECT_TRUE(server_->quietFor("NAT_TRAVERSAL_REQUEST", 50));
    EXPECT_TRUE(client_->quietFor("NAT_TRAVERSAL_RESPONSE", 50));
    EXPECT_TRUE(sessions().isEmpty());
    // Still signed in: the device is still its owner's.
    EXPECT_TRUE(client_->isOpen());
    EXPECT_TRUE(server_->isOpen());

    grant(*server_, *client_, testKey('C'));
    EXPECT_FALSE(requestRelay().isEmpty());
}

// Without the lab's setting, as deployed: the devices' links come from loopback, so the relay would never
// learn a side; no session is opened for them and the refusal is logged.
class DevServiceRelayDeploymentTest : public DevServiceRelayTest {
protected:
    bool relayLearnsLoopbackSides() const override { return false; }
};

TEST_F(DevServiceRelayDeploymentTest, OpensNoSessionForLinksFromNonPublicAddresses) {
    const QString requestId = newId();
    client_->send(
        "VPN_PROXY_REQUEST",
        {{"request_id", requestId}, {"client_device_id", kRelayedClient}, {"server_device_id", kRelayedServer}});
    const auto refusal = client_->waitFor("ERROR");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->payload.toObject(),
              (QJsonObject{{"message", "Relay unavailable: address not accepted"}, {"request_id", requestId}}));
    EXPECT_TRUE(server_->quietFor("VPN_PROXY_RESPONSE", 200));
    EXPECT_TRUE(sessions().isEmpty());
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return service_->log().contains("Relay refused for client " + kRelayedClient); }, 3000))
        << service_->log().toStdString();
}

class DevServiceRelayCapsTest : public DevServiceRelayTest {
protected:
    QStringList serviceArguments() const override {
        return DevServiceRelayTest::serviceArguments() +
               QStringList{"--relay-sessions-per-user", "2",    "--relay-sessions-per-address", "3",
                           "--relay-offer-ms",          "60000"};
    }
    // A relay request of a newly granted client of server; the offer's session id, or the error's text.
    QString relayFor(ScriptedDevice& server, const Account& account, char key) {
        auto client = linkAs(newId(), account, "client");
        grant(server, *client, testKey(key));
        client->send("VPN_PROXY_REQUEST",
                     {{"request_id", newId()}, {"client_device_id", client->id()}, {"server_device_id", server.id()}});
        for (auto frame = client->next(); frame; frame = client->next()) {
            if (frame->type == "VPN_PROXY_RESPONSE") return frame->payload.toObject().value("session_id").toString();
            if (frame->type == "ERROR") return frame->payload.toObject().value("message").toString();
        }
        return "no answer";
    }
};

TEST_F(DevServiceRelayCapsTest, BoundsSessionsPerAccountAndPerClientAddress) {
    const QString refused = "Relay unavailable: no relay capacity";
    // The fixture's own pair has not asked: the account may hold two sessions.
    const Account owner = mint("relay@lab.test");
    EXPECT_NE(relayFor(*server_, owner, '1'), refused);
    EXPECT_NE(relayFor(*server_, owner, '2'), refused);
    EXPECT_EQ(relayFor(*server_, owner, '3'), refused);
    // A second account from the same address gets the one session left to that address.
    const Account other = mint("second-relay@lab.test");
    auto otherServer = linkAs(newId(), other, "server", testKey('T'));
    EXPECT_NE(relayFor(*otherServer, other, '4'), refused);
    EXPECT_EQ(relayFor(*otherServer, other, '5'), refused);
    EXPECT_EQ(sessions().size(), 3);
}

}  // namespace
