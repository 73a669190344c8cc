/*
 * Drives NatTraversalRendezvous and RelayRequests against one fake host, which supplies the
 * device's state and records outgoing frames, peer endpoint updates and forwarded answers. The
 * host starts as a server with everything in order, so a test changes just what its case needs;
 * setting ownId and mode turns it into a client. Answering a traversal request takes two steps:
 * the handler asks the host for a mapping refresh, and the reply follows when that refresh
 * finishes. The fake parks the refresh callback so that a test can change the state in between.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <nlohmann/json.hpp>

#include "Signalling/IRendezvousHost.h"
#include "Signalling/NatTraversalRendezvous.h"
#include "Signalling/RelayRequests.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

using nlohmann::json;

const QString kServer = "5e8f3c1a-8d21-4f0e-b7a4-0c9d2e6f1a33";
const QString kClient = "a1b2c3d4-1111-4222-8333-944455566677";

class FakeRendezvousHost : public IRendezvousHost {
public:
    QString ownId = kServer;
    QString mode = "server";
    bool tunnelUp = true;
    // An empty value stands for a tunnel without a running configuration, which the server must
    // report as having no active tunnel.
    std::optional<int> listenPort = 51820;
    bool hasNat = true;
    // Holds one callback: a second refresh requested before the first is run would replace it.
    std::function<void()> pendingRefresh;
    bool freshMapping = true;
    WireGuard::ServerMapping mapping{"203.0.113.9", 41000, 51820, WireGuard::MappingBehavior::EndpointIndependent, 0};
    QStringList clients{kClient};
    bool peerUpdateResult = true;
    QStringList peerUpdates;
    bool linkUp = true;
    std::vector<std::pair<std::string, json>> frames;
    // What forwardNatTraversalResponse returns. False tells the caller that nobody took the
    // answer, so it must point the peer itself.
    bool hasLadder = true;
    QStringList forwarded;

    QString ownDeviceId() const override { return ownId; }
    QString operationMode() const override { return mode; }
    bool isActiveTunnelUp() const override { return tunnelUp; }
    void activeTunnelListenPort(const QString&, std::function<void(std::optional<int>)> done) override {
        done(listenPort);
    }
    bool hasNatTraversalManager() const override { return hasNat; }
    void refreshServerMapping(int, bool, std::function<void()> done) override { pendingRefresh = std::move(done); }
    bool hasFreshServerMapping(int) const override { return freshMapping; }
    WireGuard::ServerMapping serverMapping() const override { return mapping; }
    bool isOwnClient(const QString& id) const override { return clients.contains(id); }
    void updatePeerEndpoint(const QString& id, const QString& endpoint, int keepalive,
                            std::function<void(bool)> done) override {
        // Recorded before the result is given, so an update that is refused still leaves an entry.
        peerUpdates << QStringLiteral("%1 %2 %3").arg(id, endpoint).arg(keepalive);
        done(peerUpdateResult);
    }
    bool sendFrame(const std::string& type, const json& payload) override {
        // A frame that could not be sent is not recorded, so frames holds just what went out.
        if (!linkUp) return false;
        frames.emplace_back(type, payload);
        return true;
    }
    bool forwardNatTraversalResponse(const QString& id, bool success, const QString& ip, int port) override {
        // The bool is formatted as 1 or 0, so a failure with no address and port 0 reads "<id> 0
        // :0" in the expectations below.
        forwarded << QStringLiteral("%1 %2 %3:%4").arg(id).arg(success).arg(ip).arg(port);
        return hasLadder;
    }
};

// The two ports differ on purpose: the server must point its peer at external port 45000, not at
// listening port 33535.
json natRequest() {
    return {{"request_id", "r1"},
            {"client_device_id", kClient.toStdString()},
            {"server_device_id", kServer.toStdString()},
            {"external_port", 45000},
            {"listening_port", 33535},
            {"external_ip", "198.51.100.4"}};
}

class RendezvousTest : public ::testing::Test {
protected:
    IsolatedAppEnvironment environment;
    // Declared before rendezvous and relay because both are built from it. Tests reset it by
    // assignment, which keeps the same object in place, so both go on seeing the current state.
    FakeRendezvousHost host;
    NatTraversalRendezvous rendezvous{host};
    RelayRequests relay{host};

    // Handles a request on the server and lets its mapping refresh finish; the answer, if any.
    std::optional<json> answer(const json& request, const std::function<void()>& duringRefresh = {}) {
        // Drops frames from earlier requests, so the last frame found below can only belong to
        // this one.
        host.frames.clear();
        rendezvous.handleNatTraversalRequest(request);
        // A request that is refused or ignored before the refresh leaves nothing pending; its
        // answer, if there is one, is already in frames.
        if (host.pendingRefresh) {
            if (duringRefresh) duringRefresh();
            // The slot is emptied before the callback runs, so a refresh started from inside the
            // callback would be kept and this one cannot run a second time.
            std::exchange(host.pendingRefresh, {})();
        }
        if (host.frames.empty()) return std::nullopt;
        EXPECT_EQ(host.frames.back().first, "NAT_TRAVERSAL_RESPONSE");
        return host.frames.back().second;
    }
};

TEST_F(RendezvousTest, ServerPointsItsClientAtTheClientsMappingAndAnswersWithItsOwn) {
    QSignalSpy answered(&rendezvous, &NatTraversalRendezvous::clientTraversalAnswered);
    const auto reply = answer(natRequest());
    ASSERT_TRUE(reply);
    // The trailing 7 is the keepalive argument that the fake appends to the id and endpoint.
    EXPECT_EQ(host.peerUpdates, QStringList{kClient + " 198.51.100.4:45000 7"});
    ASSERT_EQ(answered.count(), 1) << "the server's statistics learn how this client is reached";
    EXPECT_EQ(answered[0][0].toString(), kClient);
    EXPECT_EQ(answered[0][1].toString(), "198.51.100.4:45000");
    EXPECT_EQ((*reply)["success"], true);
    EXPECT_EQ((*reply)["server_external_ip"], "203.0.113.9");
    // Needed beside the value check, because nlohmann::json also treats the floating-point number
    // 41000.0 as equal to 41000.
    EXPECT_TRUE((*reply)["server_external_port"].is_number_integer());
    EXPECT_EQ((*reply)["server_external_port"], 41000);
    EXPECT_EQ((*reply)["request_id"], "r1");
    EXPECT_FALSE(reply->contains("error"));
}

TEST_F(RendezvousTest, ServerFailureAnswers) {
    struct Case {
        const char* name;
        std::function<json()> request;
        std::function<void()> setUp;
        const char* error;
        // Runs while the refresh is pending; rows that leave it out let the refresh finish
        // undisturbed.
        std::function<void()> duringRefresh = {};
    };
    // Each row breaks one condition and names the error text that the client receives. The last
    // row starts in server mode and leaves it while the refresh is pending, so it passes only if
    // the mode is looked at again after the refresh.
    const std::vector<Case> cases{
        {"client mode", natRequest, [&] { host.mode = "client"; }, "Not in server mode"},
        {"port above 65535",
         [] {
             auto r = natRequest();
             r["external_port"] = 70000;
             return r;
         },
         [] {}, "Invalid client external endpoint"},
        {"ipv6 address",
         [] {
             auto r = natRequest();
             r["external_ip"] = "2001:db8::1";
             return r;
         },
         [] {}, "Invalid client external endpoint"},
        {"tunnel down", natRequest, [&] { host.tunnelUp = false; }, "No active tunnel"},
        {"no running configuration", natRequest, [&] { host.listenPort.reset(); }, "No active tunnel"},
        {"no traversal engine", natRequest, [&] { host.hasNat = false; }, "Failed to get NatTraversalManager"},
        {"not a client of this server", natRequest, [&] { host.clients.clear(); }, "Failed to update peer endpoint"},
        {"peer update refused", natRequest, [&] { host.peerUpdateResult = false; }, "Failed to update peer endpoint"},
        {"symmetric", natRequest,
         [&] {
             // Without a fresh mapping, the behaviour stored in the mapping decides the error:
             // Symmetric is reported as such, while the default mapping in the next row is
             // reported as a failed STUN request.
             host.freshMapping = false;
             host.mapping.behavior = WireGuard::MappingBehavior::Symmetric;
         },
         "Symmetric NAT"},
        {"no mapping", natRequest,
         [&] {
             host.freshMapping = false;
             host.mapping = {};
         },
         "STUN request failed"},
        {"left server mode while refreshing", natRequest, [] {}, "Not in server mode", [&] { host.mode = "client"; }},
    };
    // Shared by the whole loop, so its count must stay at 0 over all rows: no failed request may
    // be announced as an answered traversal.
    QSignalSpy answered(&rendezvous, &NatTraversalRendezvous::clientTraversalAnswered);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comes before setUp, otherwise the changes of earlier rows would add up and a row could
        // fail for the wrong reason.
        host = FakeRendezvousHost();
        c.setUp();
        const auto reply = answer(c.request(), c.duringRefresh);
        EXPECT_EQ(answered.count(), 0);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["success"], false);
        EXPECT_EQ((*reply)["error"], c.error);
        EXPECT_FALSE(reply->contains("server_external_ip"));
        EXPECT_FALSE(reply->contains("server_external_port"));
        // In this row the update was attempted and recorded, then refused. In the others,
        // including the one with an unknown client, no update may be attempted. The row is found
        // by its name, so renaming it means changing this line too.
        if (std::string(c.name) != "peer update refused") {
            EXPECT_TRUE(host.peerUpdates.isEmpty());
        }
    }
}

// A request the server cannot read is not answered: the client's own time limit ends its wait.
TEST_F(RendezvousTest, AnUnreadableRequestIsNotAnswered) {
    for (const char* key : {"request_id", "external_ip", "external_port", "listening_port"}) {
        SCOPED_TRACE(key);
        host = FakeRendezvousHost();
        auto request = natRequest();
        // One field is missing at a time, so each of the four is shown to be required by itself.
        request.erase(key);
        EXPECT_FALSE(answer(request));
        EXPECT_TRUE(host.peerUpdates.isEmpty());
    }
    // An array has no named fields at all; it must be dropped quietly and not throw out of the
    // handler.
    EXPECT_FALSE(answer(json::array()));
}

// A client that does not know its public address still asks; the request then carries none.
TEST_F(RendezvousTest, ClientOffersItsAddressOnlyWhenKnown) {
    // The sender's own id becomes client_device_id. The mode is left at "server", so sending a
    // request does not depend on it.
    host.ownId = kClient;
    // Both texts stand for an address that is not known. The field is then left out, while the
    // external port is still sent.
    for (const char* unknown : {"unknown", ""}) {
        SCOPED_TRACE(unknown);
        ASSERT_TRUE(rendezvous.sendNatTraversalRequest(kServer, unknown, 45000, 33535));
        EXPECT_EQ(host.frames.back().first, "NAT_TRAVERSAL_REQUEST");
        EXPECT_FALSE(host.frames.back().second.contains("external_ip"));
        EXPECT_EQ(host.frames.back().second["external_port"], 45000);
    }
    // With the link down the fake refuses the frame, and the sender must pass that on as false.
    host.linkUp = false;
    EXPECT_FALSE(rendezvous.sendNatTraversalRequest(kServer, "198.51.100.4", 45000, 33535));
    host.linkUp = true;
    ASSERT_TRUE(rendezvous.sendNatTraversalRequest(kServer, "198.51.100.4", 45000, 33535));
    // A reference into frames, valid because nothing more is sent in this test; another frame
    // could move the vector's storage.
    const json& sent = host.frames.back().second;
    EXPECT_EQ(host.frames.back().first, "NAT_TRAVERSAL_REQUEST");
    EXPECT_EQ(sent["client_device_id"], kClient.toStdString());
    EXPECT_EQ(sent["server_device_id"], kServer.toStdString());
    EXPECT_EQ(sent["external_ip"], "198.51.100.4");
    EXPECT_EQ(sent["external_port"], 45000);
    EXPECT_EQ(sent["listening_port"], 33535);
    EXPECT_FALSE(sent["request_id"].get<std::string>().empty());
}

TEST_F(RendezvousTest, ClientTakesOnlyAnswersForItself) {
    host.ownId = kClient;
    host.mode = "client";
    json success{
        {"request_id", "r1"}, {"client_device_id", kClient.toStdString()}, {"server_device_id", kServer.toStdString()},
        {"success", true},    {"server_external_ip", "203.0.113.9"},       {"server_external_port", 41000}};
    rendezvous.handleNatTraversalResponse(success);
    EXPECT_EQ(host.forwarded, QStringList{kServer + " 1 203.0.113.9:41000"});

    json failure{{"request_id", "r1"},
                 {"client_device_id", kClient.toStdString()},
                 {"server_device_id", kServer.toStdString()},
                 {"success", false},
                 {"error", "Server offline"}};
    rendezvous.handleNatTraversalResponse(failure);
    // A failed answer is forwarded too, with an empty address and port 0, so whoever waits for it
    // learns that the attempt ended.
    EXPECT_EQ(host.forwarded.last(), kServer + " 0 :0");

    host.forwarded.clear();
    auto other = success;
    other["client_device_id"] = "b0000000-0000-4000-8000-000000000000";
    rendezvous.handleNatTraversalResponse(other);
    auto quoted = success;
    // Text is not accepted in place of a boolean. The answer is dropped altogether and not
    // forwarded as a failure.
    quoted["success"] = "true";
    rendezvous.handleNatTraversalResponse(quoted);
    EXPECT_TRUE(host.forwarded.isEmpty());

    // Without a connection ladder the server's peer is pointed at the answer directly.
    host.hasLadder = false;
    // forwardNatTraversalResponse now returns false, so the same answer ends in a peer update with
    // keepalive 7.
    rendezvous.handleNatTraversalResponse(success);
    EXPECT_EQ(host.peerUpdates, QStringList{kServer + " 203.0.113.9:41000 7"});
}

TEST_F(RendezvousTest, ClientTreatsAnAnswerWithoutAnIpv4EndpointAsAFailedTraversal) {
    host.ownId = kClient;
    host.mode = "client";
    // The first address begins as valid IPv4 but goes on with a second line, so a check of its
    // beginning alone would let it through. Ports 0 and 65536 lie just outside the range 1 to
    // 65535.
    const std::vector<std::pair<std::string, int>> answers{{"203.0.113.9\nEndpoint = 198.51.100.1", 41000},
                                                           {"server.example", 41000},
                                                           {"2001:db8::9", 41000},
                                                           {"203.0.113.9", 0},
                                                           {"203.0.113.9", 65536}};
    for (const bool ladder : {true, false}) {
        host.hasLadder = ladder;
        for (const auto& [ip, port] : answers) {
            SCOPED_TRACE(ip + " port " + std::to_string(port) + (ladder ? " with ladder" : " without ladder"));
            // The host is not replaced between rounds, so both records are cleared to show what
            // this one answer caused.
            host.forwarded.clear();
            host.peerUpdates.clear();
            rendezvous.handleNatTraversalResponse({{"request_id", "r1"},
                                                   {"client_device_id", kClient.toStdString()},
                                                   {"server_device_id", kServer.toStdString()},
                                                   {"success", true},
                                                   {"server_external_ip", ip},
                                                   {"server_external_port", port}});
            // The fake records the attempt even when it reports that there is no ladder, so both
            // modes expect the same failure entry. Without a ladder, a failure must not fall
            // through to a peer update.
            EXPECT_EQ(host.forwarded, QStringList{kServer + " 0 :0"});
            EXPECT_TRUE(host.peerUpdates.isEmpty());
        }
    }
}

// The offer names one port per side: the client uses server_port, 40001, and the server reaches
// its client through client_port, 40002. The tests below tell the two roles apart by these
// numbers.
json relayOffer() {
    return {{"session_id", "s1"},
            {"proxy_host", "192.0.2.50"},
            {"server_port", 40001},
            {"client_port", 40002},
            {"client_device_id", kClient.toStdString()},
            {"server_device_id", kServer.toStdString()}};
}

TEST_F(RendezvousTest, ClientTakesARelayOfferOnlyForItsOwnPendingRequest) {
    host.ownId = kClient;
    host.mode = "client";
    QSignalSpy endpoints(&relay, &RelayRequests::proxyEndpointReceived);

    relay.handleProxyResponse(relayOffer());
    EXPECT_EQ(endpoints.count(), 0) << "an offer nobody asked for moved the tunnel";

    relay.sendProxyRequest(kServer);
    ASSERT_EQ(host.frames.back().first, "VPN_PROXY_REQUEST");
    auto forOther = relayOffer();
    forOther["client_device_id"] = "b0000000-0000-4000-8000-000000000000";
    // An offer for another client must not use up the pending request: the matching offer that
    // follows is still taken.
    relay.handleProxyResponse(forOther);
    EXPECT_EQ(endpoints.count(), 0);

    relay.handleProxyResponse(relayOffer());
    ASSERT_EQ(endpoints.count(), 1);
    EXPECT_EQ(endpoints[0][0].toString(), kServer);
    EXPECT_EQ(endpoints[0][1].toString(), "192.0.2.50:40001");

    relay.handleProxyResponse(relayOffer());
    EXPECT_EQ(endpoints.count(), 1) << "one request takes one offer";

    // The earlier request was used up by its offer, so a new one is needed before another offer
    // counts.
    relay.sendProxyRequest(kServer);
    auto ipv6 = relayOffer();
    ipv6["proxy_host"] = "2001:db8::5";
    relay.handleProxyResponse(ipv6);
    ASSERT_EQ(endpoints.count(), 2);
    EXPECT_EQ(endpoints[1][1].toString(), "2001:db8::5:40001");
}

TEST_F(RendezvousTest, ServerRepointsOnlyItsOwnClientForARelay) {
    QSignalSpy established(&relay, &RelayRequests::clientRelayEstablished);
    // Unlike the client, the server takes an offer without having sent a request of its own.
    relay.handleProxyResponse(relayOffer());
    EXPECT_EQ(host.peerUpdates, QStringList{kClient + " 192.0.2.50:40002 7"});
    ASSERT_EQ(established.count(), 1);
    EXPECT_EQ(established[0][0].toString(), kClient);
    EXPECT_EQ(established[0][1].toString(), "192.0.2.50:40002");

    host.peerUpdates.clear();
    host.clients.clear();
    // With no clients registered, the device in the offer is not the server's own, so nothing is
    // repointed.
    relay.handleProxyResponse(relayOffer());
    auto otherServer = relayOffer();
    otherServer["server_device_id"] = "c0000000-0000-4000-8000-000000000000";
    // The client is restored so that the next two offers can fail only for the foreign server id
    // and the missing session.
    host.clients = QStringList{kClient};
    relay.handleProxyResponse(otherServer);
    auto noSession = relayOffer();
    noSession.erase("session_id");
    relay.handleProxyResponse(noSession);
    EXPECT_TRUE(host.peerUpdates.isEmpty());
    EXPECT_EQ(established.count(), 1);

    // When the peer update is refused, clientRelayEstablished must not be emitted, so the count
    // stays at the 1 from the first offer.
    host.peerUpdateResult = false;
    relay.handleProxyResponse(relayOffer());
    EXPECT_EQ(established.count(), 1);
}

TEST_F(RendezvousTest, ServerTakesARelayOnlyAtAnIpv4Endpoint) {
    QSignalSpy established(&relay, &RelayRequests::clientRelayEstablished);
    const std::vector<std::pair<std::string, int>> offers{{"192.0.2.50\n[Peer]", 40002},
                                                          {"relay.example", 40002},
                                                          {"2001:db8::5", 40002},
                                                          {"192.0.2.50", 0},
                                                          {"192.0.2.50", 65536}};
    for (const auto& [proxyHost, clientPort] : offers) {
        SCOPED_TRACE(proxyHost + " port " + std::to_string(clientPort));
        auto offer = relayOffer();
        offer["proxy_host"] = proxyHost;
        // The server's side of the offer is client_port, so that is the port to vary here;
        // server_port stays valid throughout.
        offer["client_port"] = clientPort;
        relay.handleProxyResponse(offer);
        // Not cleared between rounds: the list must stay empty through the whole loop.
        EXPECT_TRUE(host.peerUpdates.isEmpty());
    }
    EXPECT_EQ(established.count(), 0);
}

}  // namespace
