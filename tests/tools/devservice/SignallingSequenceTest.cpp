// Two devices of one user go through every sequence of the link against the real service over wss,
// and every frame the service sends is checked member by member.

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>

#include "DevServiceFixture.h"

using namespace DevServiceTest;

namespace {

// The names of an object's members in a fixed order. Comparing the whole list makes a test fail on
// an extra member as well as on a missing one.
QStringList members(const QJsonObject& object) {
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

// Puts an expected list into the same order as members() does, so that a test can name the members
// in whatever order reads best.
QStringList sorted(QStringList keys) {
    keys.sort();
    return keys;
}

// QJsonObject writes its members sorted by name, whatever order they were given in. The same
// content therefore gives the same text, and frames can be compared as strings.
QString compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

class DevServiceSequenceTest : public DevServiceFixture {};

// One long conversation between a server device S and a client device C. Each step builds on the
// state the earlier ones left in the service: the grant, the names and the keys. A step cannot be
// moved or run alone, and most waits are followed by an ASSERT because the next lines use the
// frame.
TEST_F(DevServiceSequenceTest, TwoDevicesOfOneUserGoThroughEverySequence) {
    const Account forServer = mint("owner@lab.test");
    // The same address in other capitals must lead to the same user. Everything below depends on
    // it, since S and C see each other only as devices of one user.
    const Account forClient = mint("Owner@Lab.test");
    ASSERT_EQ(forServer.userId, forClient.userId);
    const QString s = "5d7c8f3e-0f3b-4a8e-9a44-6f1c2b3a4d5e";
    const QString c = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
    const QString serverKey = testKey('K');
    const QString clientKey = testKey('C');

    // First sign-in of S: an empty server list first, then its own announcements.
    auto server = link(s, forServer.token);
    ASSERT_TRUE(server->isOpen()) << server->closeCode();
    // Takes the very next frame, so this also checks that the empty list comes before anything S
    // has asked for.
    auto first = server->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, R"({"payload":[],"type":"VPN_SERVER_LIST"})");
    // S first announces itself as a client. With no server among the user's devices, its list of
    // peers is empty.
    server->send("VPN_DEVICE_MODE_UPDATE", modeUpdate("Server", "client"));
    server->send("VPN_PEERLIST_REQUEST", {{"device_id", s}});
    auto emptyPeers = server->waitFor("VPN_PEERLIST_RESPONSE");
    ASSERT_TRUE(emptyPeers);
    EXPECT_EQ(emptyPeers->text,
              QStringLiteral(R"({"payload":{"device_id":"%1","peers":[]},"type":"VPN_PEERLIST_RESPONSE"})").arg(s));

    // The same device now becomes a server and brings its public key. That puts it on the user's
    // server list, which S receives without having asked for it.
    server->send("VPN_DEVICE_MODE_UPDATE", modeUpdate("Server", "server", serverKey));
    server->send("VPN_PEERLIST_REQUEST", {{"device_id", s}});
    auto ownList = server->waitFor("VPN_SERVER_LIST");
    ASSERT_TRUE(ownList);
    ASSERT_EQ(ownList->payload.toArray().size(), 1);
    const QJsonObject entry = ownList->payload.toArray().first().toObject();
    // An exact match of the names: a member added to the server entry must be added here too.
    EXPECT_EQ(members(entry), sorted({"id", "name", "location", "isOnline", "isClientOf", "isProxy", "all_ips",
                                      "public_ip", "endpoint", "listening_port", "nat_behavior", "nat_filtering"}));
    EXPECT_EQ(entry.value("id").toString(), s);
    EXPECT_EQ(entry.value("name").toString(), "Server");
    // Compared as a JSON value because toString() would turn a missing or null member into an
    // empty string as well, and the check would pass for both.
    EXPECT_EQ(entry.value("location"), QJsonValue(""));
    EXPECT_EQ(entry.value("isOnline"), QJsonValue(true));
    EXPECT_EQ(entry.value("isClientOf"), QJsonValue(false));
    EXPECT_EQ(entry.value("isProxy"), QJsonValue(false));
    EXPECT_EQ(entry.value("all_ips"), QJsonValue("192.168.1.10 10.8.0.1"));
    EXPECT_EQ(entry.value("public_ip"), QJsonValue("203.0.113.7"));
    EXPECT_EQ(entry.value("endpoint"), QJsonValue("203.0.113.7:51820"));
    // The port has to travel as a JSON number. Sent as the string "51820" it would read as 0
    // through toInt().
    EXPECT_TRUE(entry.value("listening_port").isDouble());
    EXPECT_EQ(entry.value("listening_port").toInt(), 51820);
    auto serverPeers = server->waitFor("VPN_PEERLIST_RESPONSE");
    ASSERT_TRUE(serverPeers);
    // S has granted nobody access yet, and it is not listed as its own peer.
    EXPECT_EQ(serverPeers->payload.toObject().value("peers").toArray().size(), 0);

    // C signs in: it sees S online and not yet its server.
    auto client = link(c, forClient.token);
    ASSERT_TRUE(client->isOpen());
    // The list arrives on sign-in, before C has announced a mode or asked for anything.
    auto clientList = client->next();
    ASSERT_TRUE(clientList);
    ASSERT_EQ(clientList->type, "VPN_SERVER_LIST");
    EXPECT_EQ(clientList->payload.toArray().first().toObject().value("isClientOf"), QJsonValue(false));
    client->send("VPN_DEVICE_MODE_UPDATE", modeUpdate("Client", "client"));
    client->send("VPN_PEERLIST_REQUEST", {{"device_id", c}});
    auto clientPeers = client->waitFor("VPN_PEERLIST_RESPONSE");
    ASSERT_TRUE(clientPeers);
    // C is told the server's public key before any connection is granted. The whole text is
    // compared, so the peer may carry these four members and no others.
    EXPECT_EQ(clientPeers->text,
              compact({{"type", "VPN_PEERLIST_RESPONSE"},
                       {"payload", QJsonObject{{"device_id", c},
                                               {"peers", QJsonArray{QJsonObject{{"device_id", s},
                                                                                {"name", "Server"},
                                                                                {"public_key", serverKey},
                                                                                {"is_server", true}}}}}}}));

    // Connection request, forwarded unchanged; the accepted answer reaches C before its new list.
    const QString requestId = newId();
    const QString request = compact({{"payload", QJsonObject{{"client_device_id", c},
                                                             {"client_name", "Client"},
                                                             {"client_public_key", clientKey},
                                                             {"request_id", requestId},
                                                             {"server_device_id", s}}},
                                     {"type", "VPN_CONNECTION_REQUEST"}});
    client->sendText(request);
    auto forwarded = server->waitFor("VPN_CONNECTION_REQUEST");
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->text, request);
    const QString response = compact({{"payload", QJsonObject{{"accepted", true},
                                                              {"allowed_ips", "0.0.0.0/0"},
                                                              {"client_address", "10.8.0.2/32"},
                                                              {"client_device_id", c},
                                                              {"client_public_key", clientKey},
                                                              {"dns_servers", "1.1.1.1"},
                                                              {"interface_name", "vpn_client_" + c},
                                                              {"message", "Connection accepted"},
                                                              {"request_id", requestId},
                                                              {"server_address", "10.8.0.1/24"},
                                                              {"server_device_id", s},
                                                              {"server_endpoint", "203.0.113.7:51820"},
                                                              {"server_public_key", serverKey}}},
                                      {"type", "VPN_CONNECTION_RESPONSE"}});
    // The accepted answer is what creates the grant. S asks for its peers right behind it on the
    // same connection, so the list it gets must already contain C.
    server->sendText(response);
    server->send("VPN_PEERLIST_REQUEST", {{"device_id", s}});
    auto granted = server->waitFor("VPN_PEERLIST_RESPONSE");
    ASSERT_TRUE(granted);
    // C announced its mode without a key, so the key shown here is the one from the connection
    // exchange.
    EXPECT_EQ(granted->payload.toObject().value("peers"),
              QJsonValue(QJsonArray{
                  QJsonObject{{"device_id", c}, {"name", "Client"}, {"public_key", clientKey}, {"is_server", false}}}));
    // Uses next() and not waitFor(), because the order is part of the check: C must have the
    // answer with its address and the server's key before the list that calls it a client of S.
    auto answer = client->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, response);
    auto approvedList = client->next();
    ASSERT_TRUE(approvedList);
    ASSERT_EQ(approvedList->type, "VPN_SERVER_LIST");
    EXPECT_EQ(approvedList->payload.toArray().first().toObject().value("isClientOf"), QJsonValue(true));

    // NAT traversal rendezvous, both ways unchanged.
    const QString natRequest = compact({{"payload", QJsonObject{{"client_device_id", c},
                                                                {"external_ip", "198.51.100.4"},
                                                                {"external_port", 40123},
                                                                {"listening_port", 51821},
                                                                {"request_id", newId()},
                                                                {"server_device_id", s}}},
                                        {"type", "NAT_TRAVERSAL_REQUEST"}});
    client->sendText(natRequest);
    auto natForwarded = server->waitFor("NAT_TRAVERSAL_REQUEST");
    ASSERT_TRUE(natForwarded);
    EXPECT_EQ(natForwarded->text, natRequest);
    // The answer has a request id of its own, different from the one in natRequest. The service
    // passes it on without needing the two to match.
    const QString natResponse = compact({{"payload", QJsonObject{{"client_device_id", c},
                                                                 {"request_id", newId()},
                                                                 {"server_device_id", s},
                                                                 {"server_external_ip", "203.0.113.7"},
                                                                 {"server_external_port", 51820},
                                                                 {"success", true}}},
                                         {"type", "NAT_TRAVERSAL_RESPONSE"}});
    server->sendText(natResponse);
    auto natAnswer = client->waitFor("NAT_TRAVERSAL_RESPONSE");
    ASSERT_TRUE(natAnswer);
    EXPECT_EQ(natAnswer->text, natResponse);

    // Relay offer: to S first, then the same offer to C; both ports move datagrams.
    client->send("VPN_PROXY_REQUEST", {{"request_id", newId()}, {"client_device_id", c}, {"server_device_id", s}});
    // Both sides must get the same offer, down to the text, because each needs the session's two
    // ports to match what the other one was told.
    auto serverOffer = server->waitFor("VPN_PROXY_RESPONSE");
    auto clientOffer = client->waitFor("VPN_PROXY_RESPONSE");
    ASSERT_TRUE(serverOffer && clientOffer);
    EXPECT_EQ(serverOffer->text, clientOffer->text);
    const QJsonObject offer = clientOffer->payload.toObject();
    EXPECT_EQ(members(offer), sorted({"session_id", "proxy_host", "server_port", "client_port", "client_device_id",
                                      "server_device_id"}));
    EXPECT_TRUE(offer.value("session_id").isString());
    EXPECT_EQ(offer.value("proxy_host"), QJsonValue("127.0.0.1"));
    EXPECT_TRUE(offer.value("server_port").isDouble());
    EXPECT_TRUE(offer.value("client_port").isDouble());
    EXPECT_EQ(offer.value("client_device_id"), QJsonValue(c));
    EXPECT_EQ(offer.value("server_device_id"), QJsonValue(s));
    // Two plain sockets play the two tunnel ends. Port 0 lets the system choose free ports, which
    // the offer cannot know, so the relay has to learn each side's port from the datagrams it
    // receives.
    QUdpSocket serverSide;
    QUdpSocket clientSide;
    ASSERT_TRUE(serverSide.bind(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(clientSide.bind(QHostAddress::LocalHost, 0));
    const auto serverPort = static_cast<quint16>(offer.value("server_port").toInt());
    const auto clientPort = static_cast<quint16>(offer.value("client_port").toInt());
    // Each port is named after the side it stands for, as the other side sees it: S sends to the
    // client port and C to the server port. This first datagram shows the relay where S is;
    // without it the handshake would have nowhere to go.
    serverSide.writeDatagram("keepalive", QHostAddress::LocalHost, clientPort);
    // The two datagrams go to different ports, and nothing orders them. The pause lets the
    // keepalive arrive before the handshake that depends on it.
    QTest::qWait(100);
    clientSide.writeDatagram("handshake", QHostAddress::LocalHost, serverPort);
    ASSERT_TRUE(QTest::qWaitFor([&] { return serverSide.hasPendingDatagrams(); }, 3000));
    const QNetworkDatagram atServer = serverSide.receiveDatagram();
    EXPECT_EQ(atServer.data(), "handshake");
    // The handshake went in at the server port and comes out from the client port. S can therefore
    // answer to the address it received from, and the answer takes the same way back, as the next
    // lines check.
    EXPECT_EQ(atServer.senderPort(), clientPort);
    serverSide.writeDatagram("response", QHostAddress::LocalHost, clientPort);
    ASSERT_TRUE(QTest::qWaitFor([&] { return clientSide.hasPendingDatagrams(); }, 3000));
    const QNetworkDatagram atClient = clientSide.receiveDatagram();
    EXPECT_EQ(atClient.data(), "response");
    EXPECT_EQ(atClient.senderPort(), serverPort);

    // Device names: the answer to the sender; S gets C's new name in its peer list; both see S renamed.
    const QString nameRequestId = newId();
    client->send("DEVICE_NAME_UPDATE_REQUEST",
                 {{"request_id", nameRequestId}, {"device_id", c}, {"device_name", "Laptop"}});
    auto nameAnswer = client->waitFor("DEVICE_NAME_UPDATE_RESPONSE");
    ASSERT_TRUE(nameAnswer);
    // The whole payload is compared, including the request id by which C tells which of its
    // requests was answered.
    EXPECT_EQ(
        nameAnswer->payload.toObject(),
        (QJsonObject{
            {"request_id", nameRequestId}, {"device_id", c}, {"success", true}, {"message", "Device name updated"}}));
    // S did not ask for this list. It gets it because C is its peer and now has another name.
    auto renamedPeer = server->waitFor("VPN_PEERLIST_RESPONSE");
    ASSERT_TRUE(renamedPeer);
    EXPECT_EQ(renamedPeer->payload.toObject().value("peers").toArray().first().toObject().value("name"),
              QJsonValue("Laptop"));
    server->send("DEVICE_NAME_UPDATE_REQUEST", {{"request_id", newId()}, {"device_id", s}, {"device_name", "Home"}});
    ASSERT_TRUE(server->waitFor("DEVICE_NAME_UPDATE_RESPONSE"));
    // A renamed server reaches C through the server list instead, since that is where C sees the
    // names of servers.
    auto renamedServer = client->waitFor("VPN_SERVER_LIST");
    ASSERT_TRUE(renamedServer);
    EXPECT_EQ(renamedServer->payload.toArray().first().toObject().value("name"), QJsonValue("Home"));

    // Domain rules: stored per device, no answer.
    const QJsonArray rules{QJsonObject{{"domain", "example.org"}, {"is_allowed", false}, {"is_active", true}}};
    client->send("UPDATE_DOMAIN_RULES", {{"device_id", c}, {"rules", rules}, {"allow_all_by_default", true}});
    // There is no answer to wait for, so the test watches the device's stored state until the
    // rules appear.
    ASSERT_TRUE(QTest::qWaitFor([&] { return deviceState(c).contains("domain_rules"); }, 3000));
    EXPECT_EQ(deviceState(c).value("domain_rules").toObject(),
              (QJsonObject{{"rules", rules}, {"allow_all_by_default", true}}));
    // Clears what the earlier steps left waiting, so that the frames read below belong to the
    // removal.
    client->discardFrames();
    server->discardFrames();

    // Peer removal: the grant is gone before the answer; C learns it from its server list only.
    const QString removeId = newId();
    // The list is requested right behind the removal, without waiting for its answer. It must come
    // back empty, which shows that the grant was gone by the time the second message was handled.
    server->send("VPN_REMOVE_PEER", {{"request_id", removeId}, {"server_device_id", s}, {"client_device_id", c}});
    server->send("VPN_PEERLIST_REQUEST", {{"device_id", s}});
    auto removed = server->waitFor("VPN_REMOVE_PEER_RESPONSE");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->payload.toObject(), (QJsonObject{{"request_id", removeId},
                                                        {"server_device_id", s},
                                                        {"client_device_id", c},
                                                        {"success", true},
                                                        {"message", "Device removed"}}));
    auto afterRemoval = server->waitFor("VPN_PEERLIST_RESPONSE");
    ASSERT_TRUE(afterRemoval);
    EXPECT_EQ(afterRemoval->payload.toObject().value("peers").toArray().size(), 0);
    auto clientAfter = client->waitFor("VPN_SERVER_LIST");
    ASSERT_TRUE(clientAfter);
    // S stays on C's server list, since both still belong to one user; only the mark that C is its
    // client goes.
    EXPECT_EQ(clientAfter->payload.toArray().first().toObject().value("isClientOf"), QJsonValue(false));
    // The answer to the removal is for S alone. That C gets none can only be checked for a limited
    // time, here 300 ms.
    EXPECT_TRUE(client->quietFor("VPN_REMOVE_PEER_RESPONSE", 300));
}

// Three devices of one user: a server, a client with a grant and a client without one. Only the
// second may get a new list of peers when the server's key changes.
TEST_F(DevServiceSequenceTest, AServersNewKeyReachesItsClientsAndNobodyElse) {
    const Account owner = mint("keys@lab.test");
    auto server = linkAs("key-server", owner, "server", testKey('1'));
    auto client = linkAs("key-client", owner, "client");
    auto other = linkAs("key-other", owner, "client");
    grant(*server, *client, testKey('C'));
    // Setting up the grant may leave lists with the old key waiting. They have to go first, or the
    // wait below could take one of them for the news.
    client->discardFrames();
    other->discardFrames();
    // The server announces its mode again with another key and nothing else asks for a list, so
    // the frame the client gets is sent because of the key.
    server->send("VPN_DEVICE_MODE_UPDATE", modeUpdate("key-server-name", "server", testKey('2')));
    const auto list = client->waitFor("VPN_PEERLIST_RESPONSE");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->payload.toObject().value("peers").toArray().first().toObject().value("public_key"),
              QJsonValue(testKey('2')));
    // The other client belongs to the same user and could ask for the server's key itself. What it
    // must not get is a list it did not request.
    EXPECT_TRUE(other->quietFor("VPN_PEERLIST_RESPONSE", 300));
}

}  // namespace
