/*
 * Checks the wrapper against a scripted helper: the exact request texts it sends, and how it turns
 * replies into return values, last errors and log lines. Requests go through a NamedPipeClientWin
 * to a FakeHelperServer, which answers from a table of prefixes or from a responder set by the
 * test, and records what it received. Service state, pipe creation and time are injected through
 * HelperAccess, so retries, intervals and long limits pass without real waiting. A test that
 * expects answers has to connect first; without that, requests fail before they reach the helper.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSettings>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "FakeHelperServer.h"
#include "IPC/Win/NamedPipeClientWin.h"
#include "IsolatedAppEnvironment.h"
#include "NetworkNamespaceFixture.h"
#include "Platform/HelperServiceLocations.h"
#include "Utils/SettableUserIdSource.h"
#include "WireGuard/NetworkAddressManager.h"
#include "WireGuard/Win/WireGuardWrapperWin.h"
#include "WireGuard/WireGuardConfigManager.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using WireGuard::WireGuardWrapperWin;
using Clock = WireGuardWrapperWin::Clock;

// The hooks are what the base relies on; the tests call them as the base does.
class HookedWrapper : public WireGuardWrapperWin {
public:
    using WireGuardWrapperWin::platformApplyConfiguration;
    using WireGuardWrapperWin::platformAreInterfacesRunning;
    using WireGuardWrapperWin::platformBlackholeIpv6;
    using WireGuardWrapperWin::platformCheckNatType;
    using WireGuardWrapperWin::platformCreateInterface;
    using WireGuardWrapperWin::platformGetConfiguration;
    using WireGuardWrapperWin::platformGetHealthCheckData;
    using WireGuardWrapperWin::platformRemoveInterface;
    using WireGuardWrapperWin::platformResetHelper;
    using WireGuardWrapperWin::platformSetDns;
    using WireGuardWrapperWin::platformShutdown;
    using WireGuardWrapperWin::setNatUnavailableReason;
    using WireGuardWrapperWin::tunnelMutex;
    using WireGuardWrapperWin::WireGuardWrapperWin;
};

// A steady clock that only moves when the wrapper sleeps or the test says so.
struct FakeClock {
    // Guards both time values, since the wrapper may read the clock on a thread other than the one
    // that advances it.
    std::mutex mutex;
    // Starts an hour after the clock's epoch, so the current time never equals a
    // default-constructed time point.
    Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
    // Adds up every advance, whether it comes from the wrapper's sleep or from the test. It equals
    // the time the wrapper slept only in tests that don't call advance() themselves.
    Clock::duration slept{};

    Clock::time_point read() {
        std::lock_guard lock(mutex);
        return now;
    }
    void advance(Clock::duration duration) {
        std::lock_guard lock(mutex);
        now += duration;
        slept += duration;
    }
};

// Gives each test its own helper, store and wrapper. The wrapper isn't connected by SetUp, because
// some tests are about the state before that.
class WireGuardWrapperWinTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The store and the wrapper share this one address manager, so both work on the same set
        // of addresses.
        addresses = std::make_shared<WireGuard::NetworkAddressManager>();
        store = std::make_shared<WireGuard::WireGuardConfigManager>(addresses, &user);
        helper = std::make_unique<QuillmereTest::FakeHelperServer>(environment.root().toStdString() + "/helper.sock",
                                                                   [this](const std::u16string& request) {
                                                                       // The responder runs when a request arrives, while
                                                                       // the test may be registering replies, so both sides
                                                                       // take the lock.
                                                                       std::lock_guard lock(repliesMutex);
                                                                       // The map is sorted and the first matching prefix
                                                                       // wins, so a shorter prefix hides a longer one that
                                                                       // begins with it: with both registered, "NAT_TYPE"
                                                                       // would answer for "NAT_TYPE_RESULT".
                                                                       for (const auto& [prefix, reply] : replies) {
                                                                           if (request.starts_with(prefix))
                                                                               return reply;
                                                                       }
                                                                       // A command for which the test has registered
                                                                       // nothing is answered like one the helper doesn't
                                                                       // know, instead of being left without a reply.
                                                                       return std::u16string(u"UNKNOWN_COMMAND");
                                                                   });
        wrapper = std::make_unique<HookedWrapper>(store, addresses, access());
    }

    // The functions read the fixture's fields when they are called, not when they are made, so a
    // test can change the service state after the wrapper has been built.
    WireGuardWrapperWin::HelperAccess access() {
        WireGuardWrapperWin::HelperAccess access;
        access.isServiceInstalled = [this] { return serviceInstalled; };
        access.ensureServiceRunning = [this] { return serviceStarts; };
        access.makePipeClient = [this] {
            NamedPipeClientWin::ConnectPacing pacing;
            // Connection retries pause through this function. Doing nothing here lets a failed
            // connection use up its retries at once.
            pacing.sleep = [](std::chrono::milliseconds) {};
            // Each call makes a new client, so a second initialisation doesn't hand back the first
            // one. Critical errors are ignored; tests look at the last error instead.
            return std::make_shared<NamedPipeClientWin>(
                socketPath, [](CriticalErrorType, const QString&, const QMap<QString, QString>&) {}, pacing);
        };
        access.now = [this] { return clock.read(); };
        // Sleeping only moves the fake clock, so a polling loop sees the time pass that it asked
        // for and ends at its limit.
        access.sleep = [this](Clock::duration duration) { clock.advance(duration); };
        return access;
    }

    // Registering the same prefix again replaces the earlier reply, which is how the table-driven
    // tests go from a good to a bad answer.
    void reply(const std::u16string& prefix, const std::u16string& text) {
        std::lock_guard lock(repliesMutex);
        replies[prefix] = text;
    }

    // May be called again on a connected wrapper, which replaces its client.
    void connect() { ASSERT_TRUE(wrapper->initialize()) << wrapper->getLastError(); }

    // Returns the requests in the order they came, from the whole life of the current helper.
    // Nothing is cleared between cases, so tests use back() for the latest request or compare
    // counts.
    std::vector<std::u16string> sent(const std::u16string& prefix) const {
        return helper->requestsStartingWith(prefix);
    }

    // Stands first because the socket path below is initialised from its root, and members are
    // initialised in the order of declaration.
    IsolatedAppEnvironment environment;
    SettableUserIdSource user{QStringLiteral("wrapper-test-user")};
    std::shared_ptr<WireGuard::NetworkAddressManager> addresses;
    std::shared_ptr<WireGuard::WireGuardConfigManager> store;
    std::mutex repliesMutex;
    std::map<std::u16string, std::u16string> replies;
    std::unique_ptr<QuillmereTest::FakeHelperServer> helper;
    // The same path SetUp gives to the fake helper. A test that replaces the helper has to use it
    // too, or the wrapper's client won't find the new one.
    std::string socketPath = environment.root().toStdString() + "/helper.sock";
    bool serviceInstalled = true;
    bool serviceStarts = true;
    FakeClock clock;
    // Declared last and therefore destroyed first, while the helper, the clock and the flags its
    // access functions refer to still exist.
    std::unique_ptr<HookedWrapper> wrapper;
};

// The fake helper is listening, but initialize() is never called, so what is tested is the
// wrapper's own refusal and not a failed connection.
TEST_F(WireGuardWrapperWinTest, WithoutAHelperConnectionEveryRequestFailsWithTheSameReason) {
    // Every operation is reduced to success or failure. The NAT check returns a result instead of
    // a bool, so a non-empty behavior stands for success there.
    const std::vector<std::pair<const char*, std::function<bool()>>> operations = {
        {"resetHelper", [&] { return wrapper->platformResetHelper(); }},
        {"shutdown", [&] { return wrapper->platformShutdown(); }},
        {"createInterface",
         [&] {
             std::string name;
             return wrapper->platformCreateInterface(std::nullopt, name);
         }},
        {"removeInterface", [&] { return wrapper->platformRemoveInterface("utun3"); }},
        {"apply", [&] { return wrapper->platformApplyConfiguration("utun3", ConfigTypes::TunnelConfig()); }},
        {"getConfiguration",
         [&] {
             ConfigTypes::TunnelConfig out;
             return wrapper->platformGetConfiguration("utun3", out);
         }},
        {"blackhole", [&] { return wrapper->platformBlackholeIpv6("utun3"); }},
        {"dns", [&] { return wrapper->platformSetDns("utun3", {"1.1.1.1"}); }},
        {"reservePort", [&] { return wrapper->reserveListenPort(40000); }},
        {"configure", [&] { return wrapper->configureInterface("utun3", "100.100.1.2/16", {}); }},
        {"natType", [&] { return !wrapper->platformCheckNatType().behavior.empty(); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(operation());
        EXPECT_EQ(wrapper->getLastError(), "No active connection to the helper.");
    }
    // Callers still get well-formed JSON with an empty list, so they need no separate case for a
    // missing connection.
    EXPECT_EQ(wrapper->platformGetHealthCheckData("utun3"), "{\"healthChecks\":[]}");
    // Without a connection the answer is true: not being able to ask is not taken as proof that
    // the tunnels are gone.
    EXPECT_TRUE(wrapper->platformAreInterfacesRunning({"utun3"}));
    EXPECT_EQ(wrapper->performStunRequest(40000, "stun.example.org", 3478), WireGuard::StunResult{});
    EXPECT_FALSE(wrapper->isHelperConnected());
    EXPECT_EQ(wrapper->getNamedPipeClient(), nullptr);
    // None of the calls above may have reached the helper, not even those that return a default
    // result instead of an error.
    EXPECT_THAT(helper->requests(), IsEmpty());
}

// Goes through the stages of initialisation in order, each failing with its own reason: service
// missing, service not starting, pipe not connecting.
TEST_F(WireGuardWrapperWinTest, InitializationNeedsTheServiceAndKeepsAClientThatCouldNotConnect) {
    serviceInstalled = false;
    EXPECT_FALSE(wrapper->initialize());
    EXPECT_EQ(wrapper->getLastError(), "Helper service is not installed.");

    serviceInstalled = true;
    serviceStarts = false;
    EXPECT_FALSE(wrapper->initialize());
    EXPECT_EQ(wrapper->getLastError(), "Failed to start helper service.");
    // No client is made before the service is known to run, so the two early failures leave none
    // behind.
    EXPECT_EQ(wrapper->getNamedPipeClient(), nullptr);

    serviceStarts = true;
    // Takes the listening side away while the service still counts as running, so only the
    // connection can fail.
    helper.reset();
    EXPECT_FALSE(wrapper->initialize());
    EXPECT_EQ(wrapper->getLastError(), "Failed to connect to named pipe after retries.");
    // Only this last failure leaves a client. It is kept so that a later request can connect
    // without another initialisation.
    EXPECT_NE(wrapper->getNamedPipeClient(), nullptr);
    EXPECT_FALSE(wrapper->isHelperConnected());

    // The kept client connects once the helper is there.
    helper = std::make_unique<QuillmereTest::FakeHelperServer>(
        socketPath, [](const std::u16string&) { return std::u16string(u"HELPER_RESET"); });
    EXPECT_TRUE(wrapper->platformResetHelper()) << wrapper->getLastError();
    EXPECT_TRUE(wrapper->isHelperConnected());
}

// Two programs of two users on one machine, each with a helper of its own named by QUILLMERE_HELPER_SOCKET
// and no service installed for it: the helper there is used while it answers, nothing is installed or started.
TEST(WireGuardWrapperWinSystemAccessTest, AHelperOnASocketNamedByTheEnvironmentIsUsedWithoutAService) {
    IsolatedAppEnvironment environment;
    const std::string root = environment.root().toStdString();
    // Points the lookup at a directory inside the test's own root, so a service installed on the
    // machine running the test can't make the first check true.
    environment.setEnvironment(HelperServiceLocations::kSystemdUnitDirectoryVariable,
                               QByteArray::fromStdString(root + "/units"));
    const std::string socket = root + "/helper.sock";
    // Made before the socket variable is set and not made again. The answers below still change,
    // so the environment is read at each call.
    const auto access = WireGuardWrapperWin::HelperAccess::system();
    EXPECT_FALSE(access.isServiceInstalled());

    environment.setEnvironment(HelperServiceLocations::kSocketPathVariable, QByteArray::fromStdString(socket));
    // Naming a socket is enough to count as installed, while running requires that something
    // answers on it.
    EXPECT_TRUE(access.isServiceInstalled());
    EXPECT_FALSE(access.ensureServiceRunning()) << "nothing answers there yet";
    QuillmereTest::FakeHelperServer helper(socket, [](const std::u16string&) { return std::u16string(u"OK"); });
    EXPECT_TRUE(access.ensureServiceRunning());
}

TEST_F(WireGuardWrapperWinTest, ShutdownSendsShutdownAndDropsTheClient) {
    connect();
    // After this the wrapper is as unconnected as before initialize(): the client is gone and the
    // next request fails with the usual reason.
    EXPECT_TRUE(wrapper->shutdown());
    EXPECT_EQ(wrapper->getNamedPipeClient(), nullptr);
    // The wrapper can return before the fake has recorded the request, so its arrival is waited
    // for.
    EXPECT_TRUE(QuillmereTest::waitUntil([&] { return !sent(u"SHUTDOWN").empty(); }, 5s));
    EXPECT_FALSE(wrapper->platformResetHelper());
    EXPECT_EQ(wrapper->getLastError(), "No active connection to the helper.");
}

// The server routing hands the pipe to pool tasks that may still run when a helper re-initialisation replaces it.
TEST_F(WireGuardWrapperWinTest, APipeHandedOutStaysUsableAfterTheClientIsReplaced) {
    reply(u"SET_SERVER_ENDPOINT_IP", u"SERVER_ENDPOINT_IP_SET");
    connect();
    // The shared pointer keeps the first client alive after the wrapper has let go of it, which is
    // what a pool task does while it runs.
    const auto handedOut = wrapper->getNamedPipeClient();
    ASSERT_NE(handedOut, nullptr);
    // The second initialisation must make a different client, otherwise the rest of the test would
    // show nothing about replacement.
    connect();
    ASSERT_NE(wrapper->getNamedPipeClient(), handedOut);

    EXPECT_TRUE(handedOut->setServerEndpointIp(u"203.0.113.7", u"tunnel-1"));
    // Over the connection it had: a pipe freed with its client would have had to connect anew, if at all.
    EXPECT_EQ(helper->connectionCount(), 2u);
}

TEST_F(WireGuardWrapperWinTest, SimpleCommandsAreJudgedByTheirExactReply) {
    connect();
    // One simple command with its accepted reply, a refusal and the texts expected for both. The
    // command word serves both to register the reply and to find the request.
    struct Case {
        const char* name;
        std::u16string command;
        std::u16string goodReply;
        std::u16string badReply;
        std::function<bool()> operation;
        const char* failure;
        std::u16string expectedRequest;
    };
    const std::vector<Case> cases = {
        {"reset", u"RESET_HELPER", u"HELPER_RESET", u"NOT_RESET", [&] { return wrapper->platformResetHelper(); },
         "Failed to reset helper: NOT_RESET", u"RESET_HELPER"},
        {"blackhole", u"BLACKHOLE_IPV6", u"IPV6_BLACKHOLED", u"IPV6_BLACKHOLE_FAILED",
         [&] { return wrapper->platformBlackholeIpv6("utun4"); }, "Failed to blackhole IPv6: IPV6_BLACKHOLE_FAILED",
         u"BLACKHOLE_IPV6 utun4 fd7e:5c09:e1a5::2/128 ::/1 8000::/1"},
        {"dns", u"SET_DNS", u"DNS_SET", u"DNS_SET_FAILED",
         [&] {
             return wrapper->platformSetDns("utun4", {"1.1.1.1", "9.9.9.9"});
         },
         "Failed to set tunnel DNS: DNS_SET_FAILED", u"SET_DNS utun4 1.1.1.1 9.9.9.9"},
        {"reserve", u"RESERVE_UDP_PORT", u"UDP_PORT_RESERVED", u"UDP_PORT_RESERVE_FAILED",
         [&] { return wrapper->reserveListenPort(50123); }, "Failed to reserve listen port: UDP_PORT_RESERVE_FAILED",
         u"RESERVE_UDP_PORT 50123"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        reply(testCase.command, testCase.goodReply);
        EXPECT_TRUE(testCase.operation());
        // back() is the request just made, since earlier ones stay recorded. The whole text is
        // compared, so the order and spacing of the arguments are fixed too.
        EXPECT_EQ(sent(testCase.command).back(), testCase.expectedRequest);
        // One extra space turns the accepted reply into a failure: replies are compared as a
        // whole, neither trimmed nor matched by their beginning.
        reply(testCase.command, testCase.goodReply + u" ");
        EXPECT_FALSE(testCase.operation());
        reply(testCase.command, testCase.badReply);
        EXPECT_FALSE(testCase.operation());
        // The helper's reply is appended unchanged to the operation's own text, so its reason
        // reaches the caller.
        EXPECT_EQ(wrapper->getLastError(), testCase.failure);
    }
}

TEST_F(WireGuardWrapperWinTest, DnsRequestIsSentEvenWithoutServers) {
    connect();
    reply(u"SET_DNS", u"DNS_SET");
    EXPECT_TRUE(wrapper->platformSetDns("utun2", {}));
    // With an empty list the request ends after the interface name, without a trailing space.
    EXPECT_THAT(sent(u"SET_DNS"), ElementsAre(u"SET_DNS utun2"));
}

TEST_F(WireGuardWrapperWinTest, InterfaceCreationTakesTheNameTheHelperChose) {
    connect();
    std::string name;
    reply(u"CREATE_INTERFACE", u"INTERFACE_CREATED utun7");
    // No name is asked for, so the request is the bare command and the name must come from the
    // reply: "INTERFACE_CREATED utun7" gives utun7.
    ASSERT_TRUE(wrapper->platformCreateInterface(std::nullopt, name));
    EXPECT_EQ(name, "utun7");
    EXPECT_THAT(sent(u"CREATE_INTERFACE"), ElementsAre(u"CREATE_INTERFACE"));

    // The second reply has the right word but no name after it. That has to fail, because the
    // caller would otherwise go on with an empty interface name.
    for (const std::u16string bad : {u"INTERFACE_CREATION_FAILED", u"INTERFACE_CREATED "}) {
        reply(u"CREATE_INTERFACE", bad);
        EXPECT_FALSE(wrapper->platformCreateInterface(std::nullopt, name));
        // The replies are plain ASCII, so copying them character by character into a narrow string
        // keeps the text.
        EXPECT_EQ(wrapper->getLastError(), "Failed to create interface: " + std::string(bad.begin(), bad.end()));
    }
}

TEST_F(WireGuardWrapperWinTest, RemovalClearsTheConfigurationFirstAndTakesNotFoundAsRemoved) {
    connect();
    reply(u"SET_CONFIGURATION", u"CONFIGURATION_SET");
    // NOT_FOUND counts as removed because the wanted state is already reached. "OK " with a
    // trailing space does not, as the reply must match exactly.
    const std::vector<std::pair<std::u16string, bool>> cases = {
        {u"OK", true}, {u"NOT_FOUND", true}, {u"FAILED_TO_TERMINATE", false}, {u"OK ", false}};
    for (const auto& [removalReply, removed] : cases) {
        SCOPED_TRACE(std::string(removalReply.begin(), removalReply.end()));
        reply(u"REMOVE_INTERFACE", removalReply);
        EXPECT_EQ(wrapper->platformRemoveInterface("utun5"), removed);
    }
    // The clearing request lists no peers after replace_peers=true, which drops all the interface
    // has, and the empty line ends it. It names the same interface as the removal that follows.
    EXPECT_EQ(sent(u"SET_CONFIGURATION").front(),
              u"SET_CONFIGURATION utun5\nprivate_key=0000000000000000000000000000000000000000000000000000000000000000\n"
              u"listen_port=0\nreplace_peers=true\n\n");
    EXPECT_EQ(sent(u"REMOVE_INTERFACE").front(), u"REMOVE_INTERFACE utun5");

    // A failed clearing does not stop the removal.
    reply(u"SET_CONFIGURATION", u"CONFIGURATION_FAILED");
    reply(u"REMOVE_INTERFACE", u"OK");
    EXPECT_TRUE(wrapper->platformRemoveInterface("utun5"));
    // The failed clearing is only logged, so the log line is the one trace of it that a caller
    // with a successful removal can find.
    EXPECT_GE(environment.countInLog("Failed to clear configuration for utun5, continuing with removal"), 1);
}

TEST_F(WireGuardWrapperWinTest, ApplyUsesIncrementalUpdatesAndFallsBackToTheFullConfiguration) {
    connect();
    ConfigTypes::TunnelConfig config;
    config.interface.privateKey = ConfigTypes::generatePrivateKey();
    config.interface.listenPort = 33535;

    reply(u"SET_INCREMENTAL_CONFIGURATION", u"CONFIGURATION_SET");
    // When the helper accepts the incremental form, the full configuration must not be sent as
    // well.
    EXPECT_TRUE(wrapper->platformApplyConfiguration("utun1", config));
    EXPECT_THAT(sent(u"SET_CONFIGURATION"), IsEmpty());

    // Both an outright refusal and a helper that doesn't know the command lead to the full
    // configuration, so an incremental failure alone isn't reported as one.
    for (const std::u16string incremental : {u"CONFIGURATION_FAILED", u"UNKNOWN_COMMAND"}) {
        reply(u"SET_INCREMENTAL_CONFIGURATION", incremental);
        reply(u"SET_CONFIGURATION", u"CONFIGURATION_SET");
        EXPECT_TRUE(wrapper->platformApplyConfiguration("utun1", config));
    }
    EXPECT_EQ(sent(u"SET_CONFIGURATION").size(), 2u);
    // The two failures are worded differently in the log: a CONFIGURATION_FAILED reply is called a
    // failed configuration, any other text an unexpected response.
    EXPECT_EQ(environment.countInLog("Incremental configuration failed: Configuration failed: CONFIGURATION_FAILED. "
                                     "Reapplying full configuration via pipe."),
              1);
    EXPECT_EQ(environment.countInLog("Incremental configuration failed: Unexpected response: UNKNOWN_COMMAND."), 1);

    // The same wrapper obeys the new value, so the setting is read at each application and not
    // once at construction.
    QSettings().setValue(WireGuardWrapperWin::kUseIncrementalUapiSettingsKey, false);
    // The helper keeps earlier requests, so the count is taken here and compared afterwards to
    // show that none was added.
    const auto incrementalBefore = sent(u"SET_INCREMENTAL_CONFIGURATION").size();
    reply(u"SET_CONFIGURATION", u"CONFIGURATION_FAILED PORT_IN_USE");
    // With the incremental way switched off there is one attempt only, and its refusal is the
    // final result, including the detail after the first word.
    EXPECT_FALSE(wrapper->platformApplyConfiguration("utun1", config));
    EXPECT_EQ(wrapper->getLastError(),
              "Failed to apply configuration: Configuration failed: CONFIGURATION_FAILED "
              "PORT_IN_USE");
    EXPECT_EQ(sent(u"SET_INCREMENTAL_CONFIGURATION").size(), incrementalBefore);
    // Only the beginning is compared, because the private key that follows is generated anew in
    // each run.
    EXPECT_TRUE(sent(u"SET_CONFIGURATION").back().starts_with(u"SET_CONFIGURATION utun1\nprivate_key="));
}

TEST_F(WireGuardWrapperWinTest, ConfigureInterfaceReadsTheNatUnavailableReason) {
    connect();
    // For one reply of the helper: whether it counts as configured, and which reason must be
    // stored afterwards.
    struct Case {
        std::u16string reply;
        bool configured;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {u"INTERFACE_CONFIGURED", true, "earlier reason"},
        {u"INTERFACE_CONFIGURED NAT_UNAVAILABLE  nft has no nat chain ", true, " nft has no nat chain "},
        {u"INTERFACE_CONFIGUREDX", false, "earlier reason"},
        {u"INTERFACE_CONFIGURATION_FAILED", false, "earlier reason"},
    };
    // The reason is static state shared by all wrappers, so each case sets it again. One space
    // after NAT_UNAVAILABLE is the separator and the rest is kept as it is: two spaces in the
    // reply leave one in the reason. INTERFACE_CONFIGUREDX shows that a matching beginning isn't
    // enough.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.reply.begin(), testCase.reply.end()));
        reply(u"CONFIGURE_INTERFACE", testCase.reply);
        // The activation empties it first; configureInterface alone leaves it when the helper says nothing.
        HookedWrapper::setNatUnavailableReason("earlier reason");
        EXPECT_EQ(wrapper->configureInterface("utun1", "100.101.0.1/16", {"100.101.0.0/16"}), testCase.configured);
        EXPECT_EQ(WireGuard::WireGuardWrapperBase::getNatUnavailableReason(), testCase.reason);
        // Only refusals set an error. An interface that was configured without NAT still counts as
        // success, with the missing NAT visible through the reason alone.
        if (!testCase.configured) {
            EXPECT_EQ(wrapper->getLastError(),
                      "Failed to configure interface: " + std::string(testCase.reply.begin(), testCase.reply.end()));
        }
    }
    EXPECT_EQ(sent(u"CONFIGURE_INTERFACE").front(), u"CONFIGURE_INTERFACE utun1 100.101.0.1/16 100.101.0.0/16");
}

TEST_F(WireGuardWrapperWinTest, RunningConfigurationIsParsedFromTheUapiReply) {
    connect();
    // The reply word is followed by key=value lines. The public key is 64 hex digits, that is 32
    // bytes, and it opens a peer to which rx_bytes and allowed_ip then belong.
    reply(u"GET_CONFIGURATION", u"CONFIGURATION listen_port=40001\npublic_key=" + std::u16string(64, u'a') +
                                    u"\nrx_bytes=77\nallowed_ip=100.101.2.3/32\nerrno=0\n");
    ConfigTypes::TunnelConfig out;
    ASSERT_TRUE(wrapper->platformGetConfiguration("utun1", out));
    EXPECT_EQ(out.interface.listenPort, 40001);
    ASSERT_EQ(out.peers.size(), 1u);
    EXPECT_EQ(out.peers[0].rxBytes, 77u);

    reply(u"GET_CONFIGURATION", u"CONFIGURATION listen_port=notanumber\n");
    // A port that is not a number makes the whole reply fail, and out keeps the 40001 of the
    // successful call instead of being half overwritten.
    EXPECT_FALSE(wrapper->platformGetConfiguration("utun1", out));
    EXPECT_EQ(out.interface.listenPort, 40001);
    // Begins like the accepted reply but is another word, so it must be refused rather than
    // parsed.
    reply(u"GET_CONFIGURATION", u"CONFIGURATIONS");
    EXPECT_FALSE(wrapper->platformGetConfiguration("utun1", out));
    EXPECT_EQ(wrapper->getLastError(), "Failed to get configuration: CONFIGURATIONS");
}

TEST_F(WireGuardWrapperWinTest, HealthCheckDataIsTheJsonAfterTheReplyWord) {
    connect();
    reply(u"GET_HEALTH_CHECK_DATA", u"HEALTH_CHECK_DATA {\"healthChecks\":[{\"sourceIP\":\"100.101.2.3\"}]}");
    EXPECT_EQ(wrapper->platformGetHealthCheckData("utun1"), "{\"healthChecks\":[{\"sourceIP\":\"100.101.2.3\"}]}");
    reply(u"GET_HEALTH_CHECK_DATA", u"UNKNOWN_COMMAND");
    // An unknown command still yields the empty list, so the caller can parse the result either
    // way. The reason is kept in the last error.
    EXPECT_EQ(wrapper->platformGetHealthCheckData("utun1"), "{\"healthChecks\":[]}");
    EXPECT_EQ(wrapper->getLastError(), "Failed to get health check data: UNKNOWN_COMMAND");
}

TEST_F(WireGuardWrapperWinTest, ConfigurationReplyIsOkOnlyWhenItsLastLineIsErrnoZero) {
    // White space at the end is ignored, so "errno=0 \r\n\t" still ends in errno=0. Nothing is cut
    // from the start of the last line: a leading space, or the reply word on the same line, makes
    // it differ.
    const std::vector<std::pair<std::u16string, bool>> cases = {
        {u"CONFIGURATION listen_port=1\nerrno=0\n", true},
        {u"CONFIGURATION errno=0", false},
        {u"errno=0", true},
        {u"listen_port=1\r\nerrno=0 \r\n\t", true},
        {u"listen_port=1\n errno=0\n", false},
        {u"listen_port=1\nerrno=2\n", false},
        {u"errno=0\nlisten_port=1\n", false},
        {u" \n\t", false},
        {u"", false},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        EXPECT_EQ(WireGuardWrapperWin::isConfigurationReplyOk(text), ok);
    }
}

TEST_F(WireGuardWrapperWinTest, OneRunningInterfaceIsEnoughAndTwoMissesInARowReportTheHelperUnhealthy) {
    connect();
    std::map<std::u16string, std::u16string> running = {{u"GET_CONFIGURATION utun1", u"CONFIGURATION errno=0"},
                                                        {u"GET_CONFIGURATION utun2", u"CONFIGURATION \nerrno=0\n"}};
    // Replaces the fixture's prefix table and compares whole requests instead. An interface that
    // isn't in the map gets a reply without errno=0, which counts as not running.
    helper->setResponder([&](const std::u16string& request) {
        const auto found = running.find(request);
        return found == running.end() ? std::u16string(u"CONFIGURATION ") : found->second;
    });
    running.erase(u"GET_CONFIGURATION utun1");
    // utun1 was erased just above, so only utun2 answers. One running interface is enough, and
    // both have been asked by then.
    EXPECT_TRUE(wrapper->platformAreInterfacesRunning({"utun1", "utun2"}));
    EXPECT_EQ(sent(u"GET_CONFIGURATION").size(), 2u);

    // Within five seconds of a check the helper is not asked again.
    EXPECT_TRUE(wrapper->platformAreInterfacesRunning({"utun1"}));
    EXPECT_EQ(sent(u"GET_CONFIGURATION").size(), 2u);

    // Moves the clock by one full interval, so the next call really asks the helper again.
    clock.advance(WireGuardWrapperWin::kHealthCheckInterval);
    running.clear();
    // The first check in which nothing answers still returns true, but it is logged and lets the
    // next check through without waiting for the interval.
    EXPECT_TRUE(wrapper->platformAreInterfacesRunning({"utun1", "utun2"}));
    EXPECT_EQ(environment.countInLog("No recorded tunnel answered (utun2 has no running wireguard-go); looking again"),
              1);
    // The second look follows at once.
    EXPECT_FALSE(wrapper->platformAreInterfacesRunning({"utun1", "utun2"}));
    // Three checks of two interfaces have asked so far: 2 + 2 + 2 = 6. The call within the
    // interval added none.
    EXPECT_EQ(sent(u"GET_CONFIGURATION").size(), 6u);
    EXPECT_EQ(environment.countInLog("No tunnel recorded as active is running in the helper (utun1, utun2; utun2 has "
                                     "no running wireguard-go)"),
              1);

    // The count starts again from zero.
    clock.advance(WireGuardWrapperWin::kHealthCheckInterval);
    // Again a single miss after the report, so it is forgiven like the first one was. Without a
    // fresh count this call would return false.
    EXPECT_TRUE(wrapper->platformAreInterfacesRunning({"utun1"}));
}

TEST_F(WireGuardWrapperWinTest, HealthCheckDoesNotAskWhileATunnelOperationHoldsTheLock) {
    connect();
    std::thread holder;
    {
        // The test thread holds the lock as a tunnel operation would, and the check runs on a
        // thread of its own, so the two really compete for it.
        std::unique_lock lock(wrapper->tunnelMutex);
        std::atomic<bool> answer{false};
        holder = std::thread([&] { answer = wrapper->platformAreInterfacesRunning({"utun1"}); });
        // Joined while the lock is still held, so the check must finish without it. A check that
        // waited for the lock would hang here.
        holder.join();
        // Not getting the lock is answered with true, since a busy tunnel says nothing about a
        // lost one.
        EXPECT_TRUE(answer);
    }
    EXPECT_THAT(sent(u"GET_CONFIGURATION"), IsEmpty());
}

TEST_F(WireGuardWrapperWinTest, NatTypeCheckPollsUntilTheHelperHasAResult) {
    connect();
    int polls = 0;
    helper->setResponder([&](const std::u16string& request) {
        // The counter goes up only for result requests, because && stops at other commands. The
        // third poll gets the result, and the start command and the first two polls get PENDING.
        if (request.starts_with(u"NAT_TYPE_RESULT") && ++polls == 3) {
            return std::u16string(u"NAT_TYPE BEHAVIOR_EIM FILTERING_APDF 198.51.100.7");
        }
        return std::u16string(u"NAT_TYPE_PENDING");
    });
    const auto result = wrapper->checkNatType();
    EXPECT_EQ(result, (WireGuard::NatTypeResult{"BEHAVIOR_EIM", "FILTERING_APDF", "198.51.100.7"}));
    EXPECT_THAT(sent(u"NAT_TYPE_CHECK_ASYNC"), ElementsAre(u"NAT_TYPE_CHECK_ASYNC 0"));
    // Three polls cost three intervals, so the wrapper sleeps before each poll, the first
    // included.
    EXPECT_EQ(clock.slept, 3 * WireGuardWrapperWin::kNatTypePollInterval);

    helper->setResponder([](const std::u16string&) { return std::u16string(u"NAT_TYPE_FAILED"); });
    // A failure reply ends the check with an empty result instead of being polled further.
    EXPECT_EQ(wrapper->checkNatType(), WireGuard::NatTypeResult{});
    EXPECT_EQ(wrapper->getLastError(), "Unexpected response from helper: empty NAT type values");
}

TEST_F(WireGuardWrapperWinTest, NatTypeCheckGivesUpAfterFortyFiveSeconds) {
    connect();
    // The short prefix answers both the start command and each later result request, so the check
    // never finishes by itself.
    reply(u"NAT_TYPE", u"NAT_TYPE_PENDING");
    EXPECT_EQ(wrapper->checkNatType(), WireGuard::NatTypeResult{});
    EXPECT_EQ(wrapper->getLastError(), "The helper's NAT type check did not finish in time.");
    EXPECT_EQ(clock.slept, WireGuardWrapperWin::kNatTypeCheckLimit);
    // With one sleep before each poll, 180 polls use up the limit exactly: 45 seconds make one
    // poll every 250 milliseconds.
    EXPECT_EQ(sent(u"NAT_TYPE_RESULT").size(), 180u);
}

TEST_F(WireGuardWrapperWinTest, StunRequestReportsWhetherTheHelperAnswered) {
    connect();
    reply(u"STUN_BIND", u"STUN_RESULT 203.0.113.5:40123");
    // The flag says that the helper answered, and the text carries the address it found.
    EXPECT_EQ(wrapper->performStunRequest(40000, "stun.example.org", 3478),
              (WireGuard::StunResult{true, "203.0.113.5:40123"}));
    EXPECT_THAT(sent(u"STUN_BIND"), ElementsAre(u"STUN_BIND 40000 stun.example.org 3478"));
    reply(u"STUN_BIND", u"STUN_FAILED");
    // Here the helper answered but found no address, so the flag stays true and the text is empty.
    // Without a connection the result is a default one, which lets callers tell the two apart.
    EXPECT_EQ(wrapper->performStunRequest(40000, "stun.example.org", 3478), (WireGuard::StunResult{true, ""}));
}

// These operations throw even without a connection, so a caller that begins to use one gets an
// exception and not an empty result that looks real.
TEST_F(WireGuardWrapperWinTest, OperationsNothingUsesThrow) {
    EXPECT_THROW(wrapper->getTunnelStatus("t"), std::runtime_error);
    EXPECT_THROW(wrapper->listPeers("t"), std::runtime_error);
    EXPECT_THROW(wrapper->getPeerStatus("t", "k"), std::runtime_error);
    EXPECT_THROW(wrapper->getPeerStatistics("t", "k"), std::runtime_error);
    EXPECT_THROW(wrapper->getInterfaceStatistics("t"), std::runtime_error);
    EXPECT_THROW(wrapper->registerConnectionCallback([](const std::string&, WireGuard::TunnelStatus) {}),
                 std::runtime_error);
}

}  // namespace
