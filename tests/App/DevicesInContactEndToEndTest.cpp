// Two Quillmere programs of one person, each its own Linux user with its own helper in a namespace of its own,
// on one LAN behind the NAT lab's router, with the web service in the lab's internet: from signing in through
// the browser to a working client tunnel, and the homes' notice of a service out of reach, driven only as a
// person drives the programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonObject>
#include <iterator>
#include <regex>
#include <string>

#include "DevicesOfOnePersonFixture.h"

namespace {

using QuillmereTest::LabProgram;
using QuillmereTest::waitUntil;

class DevicesInContactEndToEndTest : public QuillmereTest::DevicesOfOnePersonFixture {};

TEST_F(DevicesInContactEndToEndTest, BothProgramsSignInAsTheSamePersonThroughTheBrowser) {
    ASSERT_TRUE(signIn(*server, kEmail)) << serviceLog();
    ASSERT_TRUE(signIn(*client, kEmail)) << serviceLog();
    const std::string person = signedInUserId(*server);
    EXPECT_FALSE(person.empty());
    EXPECT_EQ(signedInUserId(*client), person);
    // The session is the service's own: it knows the person the tokens name.
    const QJsonObject minted = control("/control/tokens", QJsonObject{{"email", kEmail}});
    EXPECT_EQ(minted.value("user_id").toString().toStdString(), person);
}

// Both homes say so while the service cannot be reached, and stop saying it once it is back.
TEST_F(DevicesInContactEndToEndTest, BothDevicesReachTheServiceInTheirModesAndTellWhenItIsGone) {
    const auto [serverId, clientId] = signInAndLinkBoth();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(deviceState(serverId).value("user_id"), deviceState(clientId).value("user_id"));

    serviceGone({server, client});
    ASSERT_FALSE(HasFatalFailure());
    for (const LabProgram* program : {server, client}) {
        SCOPED_TRACE(program->label);
        EXPECT_TRUE(waitUntil([&] { return !linkNotice(*program).empty(); }, kStartLimit))
            << lastWindowUseOutput() << logs(*program);
        EXPECT_THAT(linkNotice(*program), testing::AnyOf(testing::HasSubstr("Quillmere server unreachable"),
                                                         testing::HasSubstr("Reconnecting to Quillmere")));
    }
    serviceBack({server, client});
    for (const LabProgram* program : {server, client}) {
        SCOPED_TRACE(program->label);
        EXPECT_TRUE(waitUntil([&] { return linked(deviceId(*program)) && linkNotice(*program).empty(); }, kStartLimit))
            << lastWindowUseOutput() << logs(*program);
    }
}

TEST_F(DevicesInContactEndToEndTest, ClientConnectsToTheListedServerAndRemovalEndsThePeerOnBothSides) {
    const auto [serverId, clientId] = signInAndLinkBoth();
    ASSERT_FALSE(HasFatalFailure());

    connectClientToServer(serverId);
    ASSERT_FALSE(HasFatalFailure());
    const std::string stored = storedClientTunnel(*client);
    EXPECT_TRUE(std::regex_search(stored, std::regex("MTU\\s*=\\s*1280"))) << stored;
    EXPECT_TRUE(std::regex_search(stored, std::regex("PersistentKeepalive\\s*=\\s*25"))) << stored;
    const std::string serverTunnel = tunnelAddress(*server);
    ASSERT_FALSE(serverTunnel.empty());
    EXPECT_TRUE(run(client->networkNamespace, {"ping", "-c", "3", "-W", "5", serverTunnel}).succeeded());
    // The client's helper heard the server's address and routed it around the full tunnel, once the tunnel was up.
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string all = logs(*client);
            return all.find("Stored server endpoint IP ") != std::string::npos &&
                   all.find("Updating routing exceptions for ") != std::string::npos;
        },
        kStartLimit))
        << logs(*client);

    // The client's link came up before its full tunnel; it learns of the removal only once it has moved onto
    // the tunnel, which the server cuts with the removal.
    const auto linkConnections = [&] {
        const std::string log = programLog(*client);
        const std::regex connected("WebSocket: Socket connected successfully");
        return std::distance(std::sregex_iterator(log.begin(), log.end(), connected), std::sregex_iterator());
    };
    ASSERT_TRUE(waitUntil([&] { return linkConnections() >= 2; }, kStartLimit)) << logs(*client);

    // The client's page on the server's overview: remove, then confirm.
    EXPECT_TRUE(removeFirstClientUntil(*server, [&] { return !granted(serverId); }))
        << lastWindowUseOutput() << logs(*server) << serviceLog();
    EXPECT_TRUE(waitUntil(
        [&] {
            return run(server->networkNamespace, {"wg", "show", "all", "peers"}).output.empty() &&
                   run(client->networkNamespace, {"wg", "show", "all", "peers"}).output.empty();
        },
        kStartLimit))
        << logs(*server) << logs(*client);
}

}  // namespace
