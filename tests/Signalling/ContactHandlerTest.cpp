/*
 * Feeds service messages straight into a ContactHandler and checks what it does to a fake host.
 * The handler asks the host for its mode, link state, saved keys and server peers, and sends its
 * frames back through it, so a test sets the host's public fields first and inspects them
 * afterwards. What the handler publishes is watched with QSignalSpy, and some outcomes are read
 * from the application log. Errors are published through the event loop, so tests about them must
 * run processEvents before they count the signals.
 */
#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "FakeServerConnections.h"
#include "Signalling/ContactHandler.h"
#include "Signalling/IContactHost.h"
#include "Signalling/IDeviceModeSource.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

using nlohmann::json;

// Supplies fixed, minimal device data. There is no address manager, and the server tunnel is
// reported as Missing, a state in which DeviceModeAnnouncer does not send a server update.
class FakeModeSource : public IDeviceModeSource {
public:
    QString deviceName() const override { return "desk"; }
    bool hasAddressManager() const override { return false; }
    void readNetwork(DeviceModePayload&) const override {}
    ServerTunnel serverTunnel() const override { return ServerTunnel::Missing; }
    DeviceModePayload::ServerSide serverSide() const override { return {}; }
    QString currentPublicIp() const override { return {}; }
};

// Stands in for the application around the handler. Tests steer it through its public fields, and
// it records sent frames and changed client keys for them to read back.
class FakeContactHost : public IContactHost {
public:
    QString mode = "server";
    FakeServerConnections server;
    FakeModeSource modeSource;
    std::vector<std::pair<std::string, json>> frames;
    // The public key saved per server id. The presence of an id is what hasClientConfigForServer
    // reports, so adding an entry is how a test gives the device a saved configuration.
    std::map<QString, ConfigTypes::KeyBytes> clientKeys;
    QString keyDirectory;
    std::optional<DomainRuleSet> savedRules;
    bool linkUp = true;
    // Separate from modeSource, whose serverTunnel() stays Missing whatever is set here.
    bool serverTunnelUp = true;

    QString ownDeviceId() const override { return "server"; }
    QString operationMode() const override { return mode; }
    bool isTunnelBeingStopped() const override { return false; }
    bool isServerTunnelUp() const override { return serverTunnelUp; }
    IServerConnections& serverConnections() override { return server; }
    const IDeviceModeSource& deviceModeSource() const override { return modeSource; }
    bool hasClientConfigForServer(const QString& id) const override { return clientKeys.count(id) != 0; }
    bool updateClientConfigPublicKey(const QString& id, const ConfigTypes::KeyBytes& key) override {
        // This would also create an entry for an unknown id. A handler that skipped the
        // hasClientConfigForServer check would therefore leave a visible extra key in clientKeys.
        clientKeys[id] = key;
        return true;
    }
    bool setupClientTunnel(const QString&, const ConfigTypes::ClientConfig&) override { return true; }
    QString keyFilePath(const QString& id) const override { return keyDirectory + "/" + id + ".key"; }
    QString deviceName() const override { return "desk"; }
    bool sendFrame(const std::string& type, const json& payload) override {
        // With the link down the frame is refused and not recorded, so frames holds just what was
        // really sent.
        if (!linkUp) return false;
        frames.emplace_back(type, payload);
        return true;
    }
    void refreshPublicAddress() override {}
    std::optional<DomainRuleSet> savedDomainRules() const override { return savedRules; }
};

class ContactHandlerTest : public ::testing::Test {
protected:
    IsolatedAppEnvironment environment;
    FakeContactHost host;
    // The handler works on host by reference, so host is declared before it and outlives it.
    ContactHandler handler{host};
};

// The key is one byte repeated 32 times, so a test can tell peers apart by the first byte of their
// keys. The fill values are small numbers, not printable characters.
json clientEntry(const char* id, char fill) {
    return json{{"device_id", id},
                {"name", id},
                {"is_server", false},
                {"public_key", QByteArray(32, fill).toBase64().toStdString()}};
}

TEST_F(ContactHandlerTest, PeerListOfAnotherDeviceChangesNothing) {
    QSignalSpy published(&handler, &ContactHandler::peersUpdated);
    // Neither a list addressed to another device nor one without a device_id is taken, although
    // both contain a valid peer.
    handler.handlePeerListResponse({{"device_id", "someone-else"}, {"peers", json::array({clientEntry("c", 1)})}});
    handler.handlePeerListResponse({{"peers", json::array({clientEntry("c", 1)})}});
    EXPECT_TRUE(host.server.table.peers.empty());
    EXPECT_EQ(published.count(), 0);
    // The 7 is not a peer object. It is skipped without spoiling the list, so the one valid entry
    // still reaches the table, the signal and the cache.
    handler.handlePeerListResponse({{"device_id", "server"}, {"peers", json::array({clientEntry("c", 1), 7})}});
    EXPECT_EQ(host.server.table.peers.size(), 1u);
    EXPECT_EQ(published.count(), 1);
    EXPECT_EQ(handler.cachedPeers().size(), 1u);
}

// A list that arrives while the server tunnel is still coming up changes no peer of it (the tunnel asks again once
// it is up): no endpoint is set on a tunnel that is not there.
TEST_F(ContactHandlerTest, PeerListBeforeTheServerTunnelIsUpChangesNothing) {
    QSignalSpy published(&handler, &ContactHandler::peersUpdated);
    host.serverTunnelUp = false;
    handler.handlePeerListResponse({{"device_id", "server"}, {"peers", json::array({clientEntry("c", 1)})}});
    EXPECT_TRUE(host.server.table.peers.empty());
    EXPECT_EQ(published.count(), 0);
    EXPECT_EQ(environment.countInLog("Server tunnel is not up yet"), 1);
    host.serverTunnelUp = true;
    // The same list is accepted once the tunnel is up, which shows that the earlier one was
    // ignored because of the tunnel state and not because of its content.
    handler.handlePeerListResponse({{"device_id", "server"}, {"peers", json::array({clientEntry("c", 1)})}});
    EXPECT_EQ(host.server.table.peers.size(), 1u);
    EXPECT_EQ(published.count(), 1);
}

TEST_F(ContactHandlerTest, ClientRefreshesOnlyStoredServerKeys) {
    host.mode = "client";
    // Only s1 has a saved configuration, and its key differs from the listed one, so a refresh can
    // be seen.
    host.clientKeys["s1"] = ConfigTypes::KeyBytes(32, 0);
    handler.handlePeerListResponse(
        {{"device_id", "server"},
         {"peers",
          json::array(
              {{{"device_id", "s1"}, {"name", "a"}, {"public_key", QByteArray(32, 4).toBase64().toStdString()}},
               {{"device_id", "s2"}, {"name", "b"}, {"public_key", QByteArray(32, 5).toBase64().toStdString()}}})}});
    EXPECT_EQ(host.clientKeys.at("s1"), ConfigTypes::KeyBytes(32, 4));
    // The list must not create a configuration for a server this device never connected to; s2 is
    // just named in the log.
    EXPECT_EQ(host.clientKeys.count("s2"), 0u);
    EXPECT_EQ(environment.countInLog("WebSocket: Client mode - No saved config found for peer s2"), 1);
    EXPECT_EQ(environment.countInLog("WebSocket: Client mode - No saved config found for peer s1"), 0);
}

TEST_F(ContactHandlerTest, ClientKeepsItsStoredServerKeyWhenTheListedOneIsNotAKey) {
    host.mode = "client";
    host.clientKeys["s1"] = ConfigTypes::KeyBytes(32, 4);
    // The two keys have 3 and 33 bytes, one far below and one just above the required 32. The
    // second shows that a longer key is turned down and not cut to size.
    for (const QByteArray& bytes : {QByteArray("ABC"), QByteArray(33, 5)}) {
        handler.handlePeerListResponse(
            {{"device_id", "server"},
             {"peers",
              json::array({{{"device_id", "s1"}, {"name", "a"}, {"public_key", bytes.toBase64().toStdString()}}})}});
        EXPECT_EQ(host.clientKeys.at("s1"), ConfigTypes::KeyBytes(32, 4));
    }
}

TEST_F(ContactHandlerTest, OnlyOwnGeolocationIsKept) {
    QSignalSpy updates(&handler, &ContactHandler::clientGeolocationUpdated);
    handler.handleClientGeolocationUpdate(
        {{"device_id", "other"}, {"latitude", 1.0}, {"longitude", 2.0}, {"city", "Lyon"}, {"country", "FR"}});
    // Another device's position is still published, as the next check shows, but it is not
    // remembered as this device's own.
    EXPECT_FALSE(handler.lastGeolocation());
    ASSERT_EQ(updates.count(), 1);
    // City and country are joined into one text in the signal's fourth argument.
    EXPECT_EQ(updates.at(0).at(3).toString(), "Lyon, FR");
    // A position of exactly 0, 0 counts as no position and is not kept.
    handler.handleClientGeolocationUpdate({{"device_id", "server"}, {"latitude", 0}, {"longitude", 0}});
    EXPECT_FALSE(handler.lastGeolocation());
    // The longitude is text, so it is read as 0 and not converted to 4. The latitude of 3 is
    // enough for the pair to differ from 0, 0, so it is kept.
    handler.handleClientGeolocationUpdate({{"device_id", "server"}, {"latitude", 3.0}, {"longitude", "4"}});
    EXPECT_EQ(handler.lastGeolocation(), std::make_pair(3.0, 0.0));
}

TEST_F(ContactHandlerTest, ServerListMarksThisDeviceAndFailedListsPublishNothing) {
    QSignalSpy published(&handler, &ContactHandler::serversUpdated);
    // The second entry has no id. That fails the whole list, so even the complete first entry is
    // not published.
    handler.handleServerList(
        json::array({{{"id", "server"}, {"name", "n"}, {"location", "l"}, {"isOnline", true}}, {{"name", "no id"}}}));
    EXPECT_EQ(published.count(), 0);
    // A payload that is no array at all is treated as an empty list, and that is published. The
    // count of 1 includes the failed list above, which added nothing.
    handler.handleServerList("text");
    ASSERT_EQ(published.count(), 1);
    EXPECT_TRUE(published.at(0).at(0).value<std::vector<Server>>().empty());
}

TEST_F(ContactHandlerTest, GrantedRequestIsAnsweredAndTheListAskedAgain) {
    handler.handleConnectionRequest({{"request_id", "r"},
                                     {"client_device_id", "c"},
                                     {"server_device_id", "server"},
                                     {"client_name", "Laptop"},
                                     {"client_public_key", QByteArray(32, 2).toBase64().toStdString()}});
    // The order matters: the asking client gets its answer first, and the fresh peer list is
    // requested after it.
    ASSERT_EQ(host.frames.size(), 2u);
    EXPECT_EQ(host.frames[0].first, "VPN_CONNECTION_RESPONSE");
    EXPECT_EQ(host.frames[0].second.at("accepted"), true);
    EXPECT_EQ(host.frames[1].first, "VPN_PEERLIST_REQUEST");
    // The new device is in the cache straight away, before any answer to the list request has
    // come.
    EXPECT_EQ(handler.cachedPeers().back().deviceId, "c");
}

// A device in client mode has no active server configuration: the asking client hears so at once.
TEST_F(ContactHandlerTest, ARequestToADeviceWithoutAServerConfigurationIsRefusedAtOnce) {
    host.mode = "client";
    host.server.configReadable = false;
    handler.handleConnectionRequest({{"request_id", "r"},
                                     {"client_device_id", "c"},
                                     {"server_device_id", "server"},
                                     {"client_name", "Laptop"},
                                     {"client_public_key", QByteArray(32, 2).toBase64().toStdString()}});
    // A refusal sends one frame and no peer list request, since no peer was added.
    ASSERT_EQ(host.frames.size(), 1u);
    EXPECT_EQ(host.frames[0].first, "VPN_CONNECTION_RESPONSE");
    EXPECT_EQ(host.frames[0].second, (json{{"request_id", "r"},
                                           {"client_device_id", "c"},
                                           {"server_device_id", "server"},
                                           {"accepted", false},
                                           {"message", "Server not configured"}}));
    EXPECT_TRUE(handler.cachedPeers().empty());
}

// The device's old peer goes from the list shown at once, even when its new request is then refused.
TEST_F(ContactHandlerTest, ARefusedDeviceWhoseOldPeerWentLeavesTheCachedList) {
    // The peer list leaves one peer, at index 0. Mapping c to 0 points at that real peer, while 4
    // points past the end of the table, so there is a stale mapping to clear and no peer behind
    // it. In both cases the cached entry for c has to go.
    const struct {
        const char* oldPeer;
        std::size_t mappedIndex;
    } cases[] = {{"removed", 0}, {"stale mapping cleared", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oldPeer);
        // Each case gets its own host and handler, so that the table and cache left by one do not
        // affect the next.
        FakeContactHost refusing;
        ContactHandler contacts{refusing};
        contacts.handlePeerListResponse({{"device_id", "server"}, {"peers", json::array({clientEntry("c", 1)})}});
        ASSERT_EQ(contacts.cachedPeers().size(), 1u);
        refusing.server.table.mapping["c"] = c.mappedIndex;
        // Adding the new peer fails, so the old one is already dropped when the refusal is sent.
        refusing.server.addWorks = false;
        contacts.handleConnectionRequest({{"request_id", "r"},
                                          {"client_device_id", "c"},
                                          {"server_device_id", "server"},
                                          {"client_name", "Laptop"},
                                          {"client_public_key", QByteArray(32, 2).toBase64().toStdString()}});
        ASSERT_FALSE(refusing.frames.empty());
        EXPECT_EQ(refusing.frames.back().second.at("accepted"), false);
        EXPECT_TRUE(contacts.cachedPeers().empty());
    }
}

// A request from the device with a key made of the fill byte. A fill that differs from the one in
// the device's listed entry lets a test see which of its two keys is in use.
json grantRequest(const char* device, char fill) {
    return json{{"request_id", "r"},
                {"client_device_id", device},
                {"server_device_id", "server"},
                {"client_name", device},
                {"client_public_key", QByteArray(32, fill).toBase64().toStdString()}};
}

json peerList(const std::vector<std::pair<const char*, char>>& devices) {
    json peers = json::array();
    for (const auto& [id, fill] : devices) {
        json entry = clientEntry(id, fill);
        entry["endpoint"] = "198.51.100." + std::to_string(int(fill)) + ":5000";
        peers.push_back(entry);
    }
    return json{{"device_id", "server"}, {"peers", peers}};
}

// A list waiting behind a held helper call reads the peers only when its turn comes; a grant's drop-and-add or a
// confirmed removal queued while it waited must not move those peers between that reading and the mapping the list
// saves, nor send a listed device's endpoint to another device's peer.
TEST_F(ContactHandlerTest, ChangesQueuedWhileAListWaitsLeaveEachDeviceOnItsOwnPeer) {
    const struct {
        const char* queuedMeanwhile;
        bool grantB;
        bool removeC;
    } cases[] = {{"a new grant for b", true, false}, {"a confirmed removal of c", false, true}, {"both", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queuedMeanwhile);
        FakeContactHost server;
        ContactHandler contacts{server};
        // Gives a, b and c their peers and mappings before any call is held.
        contacts.handlePeerListResponse(peerList({{"a", 1}, {"b", 2}, {"c", 3}}));
        // Drops the endpoints set by that first list, so that the later count covers just the list
        // that waits.
        server.server.endpoints.clear();

        // From here on calls stay unanswered. The grant for x occupies the first one, the list
        // waits behind it, and the grant for b and the removal of c queue up after the list.
        server.server.holdCalls = true;
        contacts.handleConnectionRequest(grantRequest("x", 9));
        contacts.handlePeerListResponse(peerList({{"a", 1}, {"b", 2}, {"c", 3}, {"x", 9}, {"d", 4}}));
        if (c.grantB) contacts.handleConnectionRequest(grantRequest("b", 5));
        if (c.removeC) contacts.handleRemovePeerResponse({{"client_device_id", "c"}, {"success", true}});
        server.server.answerHeldCalls();

        // The state expected once the queue has run. With both changes, b has its new key 5, c is
        // gone, and x and d are present, which makes four peers: a, b, x and d.
        std::map<std::string, int> wanted{{"a", 1}, {"b", c.grantB ? 5 : 2}, {"x", 9}, {"d", 4}};
        if (!c.removeC) wanted["c"] = 3;
        const FakeServerPeerTable& table = server.server.table;
        EXPECT_EQ(table.peers.size(), wanted.size());
        // Maps each device to the first key byte of its peer, so positions in the table do not
        // matter. An index outside the table becomes -1, which matches no key, and so shows up as
        // a difference instead of reading past the end.
        std::map<std::string, int> mapped;
        for (const auto& [device, index] : table.mapping)
            mapped[device.toStdString()] = index < table.peers.size() ? table.peers[index].publicKey.front() : -1;
        EXPECT_EQ(mapped, wanted) << "device -> key of the peer it is mapped to";

        // Wrong endpoints are collected rather than reported one at a time, so a failure names
        // them together.
        QStringList misdirected;
        for (const auto& set : server.server.endpoints) {
            // The key recorded with the call decides the expected address. The list runs before
            // the new grant for b, so b's endpoint .2 must go to its peer with key 2, not to the
            // later one with key 5.
            const QString want = QStringLiteral("198.51.100.%1:5000").arg(int(set.peerKey.front()));
            if (set.endpoint != want)
                misdirected << QStringLiteral("%1's %2 went to the peer of key %3")
                                   .arg(set.deviceId, set.endpoint)
                                   .arg(int(set.peerKey.front()));
        }
        // The list names five devices, and each gets its endpoint, including c, whose removal
        // comes later in the queue.
        EXPECT_EQ(server.server.endpoints.size(), 5u);
        EXPECT_TRUE(misdirected.isEmpty()) << misdirected.join("; ").toStdString();
    }
}

json serverEntry(int number) {
    // The number is padded with zeros to 12 decimal digits, so 1 ends in 000000000001, the id
    // expected in the log line for the first server list.
    return json{{"id", QStringLiteral("00000000-0000-4000-8000-%1").arg(number, 12, 10, QChar('0')).toStdString()},
                {"name", "s"},
                {"location", "l"},
                {"isOnline", true}};
}

// What each sender and list handler leaves in the log: each sent frame (its secrets masked), what changed in a list,
// and a service's answer in its own words.
TEST_F(ContactHandlerTest, SendersAndListsLeaveTheirLinesInTheLog) {
    // The cases share one handler and host and run in this order, so what one leaves behind counts
    // for the next. The mode set by a case stays until another changes it, and the server list
    // cases build on each other.
    const struct {
        const char* what;
        std::function<void()> act;
        const char* line;
    } cases[] = {
        {"a peer list asked for", [&] { handler.requestPeerList(); },
         "WebSocket: Sent VPN_PEERLIST_REQUEST: {\"payload\":{\"device_id\":\"server\"}"},
        {"the mode told at a new link",
         [&] {
             host.mode = "client";
             handler.onLinkEstablished();
         },
         "WebSocket: Sending current device mode: client"},
        {"the mode sent",
         [&] {
             host.mode = "client";
             handler.onLinkEstablished();
         },
         "WebSocket: Sent VPN_DEVICE_MODE_UPDATE with message: {\"payload\":{"},
        {"a grant answered",
         [&] {
             host.mode = "server";
             handler.handleConnectionRequest({{"request_id", "r"},
                                              {"client_device_id", "c"},
                                              {"server_device_id", "server"},
                                              {"client_name", "Laptop"},
                                              {"client_public_key", QByteArray(32, 2).toBase64().toStdString()}});
         },
         "WebSocket: Sent VPN_CONNECTION_RESPONSE: {\"payload\":{"},
        {"a removal asked for", [&] { handler.sendRemovePeerRequest("c"); },
         "WebSocket: Sent VPN_REMOVE_PEER request for client: c"},
        {"a removal without a link",
         [&] {
             host.linkUp = false;
             handler.sendRemovePeerRequest("c");
         },
         "WebSocket: Cannot send VPN_REMOVE_PEER request, WebSocket is not connected"},
        {"a removal refused",
         [&] {
             handler.handleRemovePeerResponse({{"client_device_id", "c"}, {"success", false}, {"message", "no"}});
         },
         "WebSocket: VPN_REMOVE_PEER request failed: no"},
        {"a name taken",
         [&] {
             handler.handleDeviceNameUpdateResponse({{"success", true}, {"device_id", "server"}});
         },
         "WebSocket: Device name updated successfully for device: server"},
        {"a first server list", [&] { handler.handleServerList(json::array({serverEntry(1)})); },
         "WebSocket: VPN_SERVER_LIST summary - total:1 added 1 (first: 00000000-0000-4000-8000-000000000001)"},
        {"a server list with more than five new",
         [&] {
             json list = json::array();
             // Server 1 is known from the case before, so a list of seven brings six new ones.
             // That is one more than five, and the log line ends in an ellipsis.
             for (int number = 1; number <= 7; ++number) list.push_back(serverEntry(number));
             handler.handleServerList(list);
         },
         ", \u2026)"},
        {"a peer gone from the list",
         [&] {
             // The first list makes sure that c is known; the empty one after it is then logged as
             // one removal.
             handler.handlePeerListResponse({{"device_id", "server"}, {"peers", json::array({clientEntry("c", 1)})}});
             handler.handlePeerListResponse({{"device_id", "server"}, {"peers", json::array()}});
         },
         "WebSocket: VPN_PEERLIST_RESPONSE (server) summary - total:0 removed 1 (first: c)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One case takes the link down, so it is restored before each case.
        host.linkUp = true;
        const QString line = QString::fromUtf8(c.line);
        // Counting before and after is needed because a line may already be in the log: both mode
        // cases call onLinkEstablished, and each call writes both of their lines.
        const int before = environment.countInLog(line);
        c.act();
        EXPECT_EQ(environment.countInLog(line), before + 1) << environment.currentLog().toStdString();
    }
}

// A frame whose text member holds something else is told as a failure of its own handler and publishes nothing.
TEST_F(ContactHandlerTest, AFrameWithAMemberOfTheWrongKindIsToldAsItsHandlersFailure) {
    const struct {
        const char* what;
        std::function<void()> act;
        const char* line;
    } cases[] = {
        {"a peer list",
         [&] {
             // The device_id is a number, so reading it as text fails before the handler can
             // compare it with its own id.
             handler.handlePeerListResponse({{"device_id", 7}, {"peers", json::array()}});
         },
         "WebSocket: Failed to handle VPN_PEERLIST_RESPONSE - "},
        {"an error",
         [&] {
             handler.handleServerError({{"message", json::array()}});
         },
         "WebSocket: Failed to handle error message - "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QSignalSpy peerLists(&handler, &ContactHandler::peersUpdated);
        QSignalSpy errors(&handler, &ContactHandler::serverError);
        c.act();
        // Error signals are delivered through the event loop. Without this call the count below
        // could be 0 merely because a signal was still waiting.
        QCoreApplication::processEvents();
        EXPECT_EQ(environment.countInLog(QString::fromUtf8(c.line)), 1) << environment.currentLog().toStdString();
        EXPECT_EQ(peerLists.count() + errors.count(), 0);
    }
}

// Lists the types of the sent frames in sending order, so a test can look for one without knowing
// its payload.
std::vector<std::string> frameTypes(const FakeContactHost& host) {
    std::vector<std::string> types;
    for (const auto& [type, payload] : host.frames) types.push_back(type);
    return types;
}

TEST_F(ContactHandlerTest, SavedWebsiteRulesGoOutEveryTimeTheLinkComesUp) {
    handler.onLinkEstablished();
    EXPECT_THAT(frameTypes(host), ::testing::Not(::testing::Contains("UPDATE_DOMAIN_RULES")))
        << "a device that never saved rules sends none";

    // With the link down the rules cannot be sent, and sendDomainRules says so by returning false.
    host.linkUp = false;
    // The two flags of a rule are allowed, then active: Example.com is blocked and active,
    // news.example is allowed but inactive. The last value is the default for other domains.
    host.savedRules = DomainRuleSet{{{"Example.com", false, true}, {"news.example", true, false}}, false};
    EXPECT_FALSE(handler.sendDomainRules(*host.savedRules));
    host.linkUp = true;
    // Two rounds show that the saved rules are sent again for a new link, and not just for the
    // first one.
    for (int connection = 0; connection < 2; ++connection) {
        host.frames.clear();
        handler.onLinkEstablished();
        ASSERT_THAT(frameTypes(host), ::testing::Contains("UPDATE_DOMAIN_RULES"));
        // The rules are the last frame sent when the link comes up. Their order and the capital
        // letter in Example.com are kept.
        const json& payload = host.frames.back().second;
        EXPECT_EQ(payload, (json{{"device_id", "server"},
                                 {"allow_all_by_default", false},
                                 {"rules",
                                  {{{"domain", "Example.com"}, {"is_allowed", false}, {"is_active", true}},
                                   {{"domain", "news.example"}, {"is_allowed", true}, {"is_active", false}}}}}));
    }
}

// An error is reported once its frame is handled; one about the token goes to the link at once, and an expired
// token, which is only to be renewed, is no error of the request that met it.
TEST_F(ContactHandlerTest, ErrorsAreReportedLaterAndTokenErrorsGoToTheLinkAtOnce) {
    struct Case {
        const char* message;
        // Empty when no token signal is expected; otherwise the value that serviceRejectedToken
        // must carry.
        std::optional<bool> tokenExpired;
        bool reported;
    };
    // The token texts are recognised whatever their case. An expired token gives just the token
    // signal, a token that is invalid for another reason gives both signals, and an unrelated
    // error gives just serverError.
    const Case cases[] = {
        {"Unknown device", std::nullopt, true},
        {"Invalid Token: EXPIRED", true, false},
        {"invalid token", false, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.message);
        QSignalSpy errors(&handler, &ContactHandler::serverError);
        QSignalSpy tokenErrors(&handler, &ContactHandler::serviceRejectedToken);
        handler.handleServerError({{"message", each.message}, {"request_id", "r7"}});
        // The event loop has not run yet, so serverError is still waiting while the token signal
        // has already arrived.
        EXPECT_EQ(errors.count(), 0);
        ASSERT_EQ(tokenErrors.count(), each.tokenExpired ? 1 : 0);
        if (each.tokenExpired) {
            EXPECT_EQ(tokenErrors.at(0).at(0).toBool(), *each.tokenExpired);
        }
        QCoreApplication::processEvents();
        ASSERT_EQ(errors.count(), each.reported ? 1 : 0);
        if (each.reported) {
            // The request_id travels with the message, so the receiver can tell which request the
            // error belongs to.
            EXPECT_EQ(errors.at(0), (QVariantList{QString(each.message), QString("r7")}));
        }
    }
}

}  // namespace
