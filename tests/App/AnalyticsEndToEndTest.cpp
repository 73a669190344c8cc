// Product analytics of the real program against our own service: a run's events reach the service in the order
// they happened with their properties (the name lookup that follows a connection among them), the user's profile is
// answered, nothing personal leaves the device, and a user who switched analytics off sends nothing from the next
// start on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DevicesOfOnePersonFixture.h"

namespace {

using QuillmereTest::LabProgram;
using QuillmereTest::readTextFile;
using QuillmereTest::waitUntil;

const std::string kToken = "5e1f0c3a9b7d4e2f8a6c1b0d3e5f7a9c";
// A tunnel coming up or down moves the route to the service: a request on the old connection stalls until its
// 30 s transfer limit and is retried, maybe twice.
constexpr auto kDeliveryLimit = std::chrono::minutes(3);

struct StoredEvent {
    QString name;
    QString sessionId;
    QJsonObject properties;
    QString text;  // the properties as the service stored them
};

class AnalyticsEndToEndTest : public QuillmereTest::DevicesOfOnePersonFixture {
protected:
    std::string analyticsToken() const override { return kToken; }

    // Rows of the service's analytics database, in the order the service stored them.
    QJsonArray query(const std::string& sql) const {
        const auto result = run(service().networkNamespace, {"sqlite3", "-json", service().analyticsDatabase(), sql});
        return QJsonDocument::fromJson(QByteArray::fromStdString(result.output)).array();
    }

    std::vector<StoredEvent> storedEvents() const {
        std::vector<StoredEvent> events;
        // What the program sent, whether or not a signed-in link vouched for its user when it arrived (events of a
        // start come before the sign-in and its link), in the order the service received them.
        for (const QJsonValue& row :
             query("SELECT session_id, event, properties FROM (SELECT received_at, seq, session_id, event, properties "
                   "FROM analytics_events UNION ALL SELECT received_at, seq, session_id, event, properties "
                   "FROM analytics_unverified_events) ORDER BY received_at, seq")) {
            const QString text = row["properties"].toString();
            events.push_back({row["event"].toString(), row["session_id"].toString(),
                              QJsonDocument::fromJson(text.toUtf8()).object(), text});
        }
        return events;
    }

    // The analytics sessions the program's log names: each run starts one, and a new one follows every change of
    // environment or user.
    QSet<QString> sessionsOf(const LabProgram& program) const {
        static const QRegularExpression session(
            "QuillmereAnalyticsManager: (?:Analytics initialized \\(session: |New session ID generated for "
            "[a-z]+: )([0-9a-f-]{36})");
        QSet<QString> sessions;
        auto matches = session.globalMatch(QString::fromStdString(programLog(program)));
        while (matches.hasNext()) sessions.insert(matches.next().captured(1));
        return sessions;
    }

    std::vector<StoredEvent> eventsOf(const LabProgram& program, const QSet<QString>& leftOut = {}) const {
        const QSet<QString> sessions = sessionsOf(program) - leftOut;
        std::vector<StoredEvent> events;
        for (StoredEvent& event : storedEvents())
            if (sessions.contains(event.sessionId)) events.push_back(std::move(event));
        return events;
    }

    // How many requests reached the service's "/track" and "/engage", whatever their answers.
    int analyticsRequests() const {
        const QJsonObject counts = control("/control/analytics/requests");
        return counts.value("track").toInt(-1) + counts.value("engage").toInt(-1);
    }

    // The person's choice in the settings, as the analytics switch stores it; the program is not running.
    static void storeConsent(const LabProgram& program, bool consent) {
        {
            QSettings settings(QString::fromStdString(program.settingsFile()), QSettings::IniFormat);
            settings.setValue("analytics/user_consent", consent);
        }
        ASSERT_EQ(::chown(program.settingsFile().c_str(), program.uid, program.gid), 0);
        ASSERT_EQ(::chmod(program.settingsFile().c_str(), 0600), 0);
    }

    static std::string keptEventsFile(const LabProgram& program) {
        return program.dataDirectory() + "/failed_analytics_events.json";
    }

    static const StoredEvent* find(const std::vector<StoredEvent>& events, const QString& name) {
        for (const StoredEvent& event : events)
            if (event.name == name) return &event;
        return nullptr;
    }

    bool stored(const LabProgram& program, const QString& name) const { return find(eventsOf(program), name); }

    // Where each name first appears among the events; -1 when it does not.
    static int firstIndex(const std::vector<StoredEvent>& events, const QString& name, const QString& screen = {}) {
        for (std::size_t index = 0; index < events.size(); ++index) {
            const StoredEvent& event = events[index];
            if (event.name == name && (screen.isEmpty() || event.properties["screenName"].toString() == screen))
                return static_cast<int>(index);
        }
        return -1;
    }

    std::size_t countInLog(const LabProgram& program, const std::string& text) const {
        const std::string log = programLog(program);
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }

    // The analytics lines of the program's log.
    std::string analyticsLog(const LabProgram& program) const {
        std::istringstream log(programLog(program));
        std::string lines;
        for (std::string line; std::getline(log, line);)
            if (line.find("Analytics") != std::string::npos) lines += line + "\n";
        return lines;
    }

    static std::string describe(const std::vector<StoredEvent>& events) {
        std::string text;
        for (const StoredEvent& event : events)
            text += event.name.toStdString() + " " + event.text.toStdString() + "\n";
        return text;
    }

    // What of the device must never reach the service: WireGuard keys, tunnel addresses, the sign-in link's
    // values, the person's e-mail address and lines of the program's log.
    std::vector<std::string> secretsOf(const LabProgram& program) const {
        std::vector<std::string> secrets;
        for (const char* kind : {"private-key", "public-key"}) {
            const std::string lines = run(program.networkNamespace, {"wg", "show", "all", kind}).output;
            static const std::regex key("\\t([A-Za-z0-9+/]{43}=)");
            for (auto it = std::sregex_iterator(lines.begin(), lines.end(), key); it != std::sregex_iterator(); ++it)
                secrets.push_back((*it)[1].str());
        }
        secrets.push_back(tunnelAddress(program));
        return secrets;
    }
};

TEST_F(AnalyticsEndToEndTest, ARunsEventsReachTheServiceInOrderAndNoneAfterConsentIsSwitchedOff) {
    const auto [serverId, clientId] = signInAndLinkBoth();
    ASSERT_FALSE(HasFatalFailure());
    const QString userId = QString::fromStdString(signedInUserId(*client));
    connectClientToServer(serverId);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return stored(*client, "connection_completed"); }, kDeliveryLimit))
        << describe(eventsOf(*client)) << logs(*client);
    // The name lookup made through the new tunnel, whatever the lab's lack of DNS makes of it.
    ASSERT_TRUE(waitUntil([&] { return stored(*client, "connection_dns_check"); }, kDeliveryLimit))
        << describe(eventsOf(*client)) << logs(*client);
    std::vector<std::string> secrets = secretsOf(*client);
    const std::vector<std::string> serverSecrets = secretsOf(*server);
    secrets.insert(secrets.end(), serverSecrets.begin(), serverSecrets.end());
    ASSERT_TRUE(pressButton(*client, "Disconnect")) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return stored(*client, "vpn_session_ended"); }, kDeliveryLimit))
        << describe(eventsOf(*client)) << logs(*client);

    // The run's events, every one stored, in the order they happened. The service keeps them in arrival order;
    // a batch retried after its connection stalled (the tunnel coming up moves the route) may arrive after a
    // later one, so the order is the program's own times.
    const std::vector<StoredEvent> events = eventsOf(*client);
    const std::vector<int> order{firstIndex(events, "application_started"),
                                 firstIndex(events, "screen_view", "WelcomeScreen"),
                                 firstIndex(events, "screen_view", "LoginScreen"),
                                 firstIndex(events, "screen_view", "ModeSelectionScreen"),
                                 firstIndex(events, "button_click"),
                                 firstIndex(events, "connection_attempt_started"),
                                 firstIndex(events, "connection_completed"),
                                 firstIndex(events, "connection_dns_check"),
                                 firstIndex(events, "vpn_session_ended")};
    for (std::size_t step = 0; step < order.size(); ++step) {
        EXPECT_GE(order[step], 0) << step << "\n" << describe(events) << analyticsLog(*client);
    }
    ASSERT_FALSE(HasFailure());
    for (std::size_t step = 1; step < order.size(); ++step) {
        const QString previous = events[order[step - 1]].properties["timestamp"].toString();
        EXPECT_LE(previous, events[order[step]].properties["timestamp"].toString()) << step << "\n" << describe(events);
    }

    const QJsonObject started = events[order[0]].properties;
    EXPECT_EQ(started["firstStart"], true);
    EXPECT_FALSE(started["startTime"].toString().isEmpty());
    EXPECT_EQ(events[order[2]].properties["fromScreen"], "WelcomeScreen");
    const QJsonObject click = events[order[4]].properties;
    EXPECT_EQ(click["buttonName"], "Connect");
    EXPECT_EQ(click["screenName"], "ModeSelectionScreen");
    const QJsonObject attempt = events[order[5]].properties;
    EXPECT_EQ(attempt["serverId"].toString().toLower(), QString::fromStdString(serverId).toLower());
    EXPECT_EQ(attempt["clientId"], userId);
    const QJsonObject completed = events[order[6]].properties;
    EXPECT_EQ(completed["connectionId"], attempt["connectionId"]);
    EXPECT_EQ(completed["successful"], true);
    EXPECT_EQ(completed["finalPhase"], "LocalNetwork");
    EXPECT_EQ(completed["failureReason"], "");
    EXPECT_EQ(completed["client_device_id"], userId);
    EXPECT_EQ(completed["serverDeviceId"], attempt["serverId"]);
    EXPECT_GE(completed["totalTimeMs"].toInteger(-1), 0);
    const QJsonObject dnsCheck = events[order[7]].properties;
    EXPECT_EQ(dnsCheck["connectionId"], attempt["connectionId"]);
    EXPECT_EQ(dnsCheck["phase"], "LocalNetwork");
    EXPECT_EQ(dnsCheck["isProxy"], false);
    EXPECT_EQ(dnsCheck["stillConnected"], true);
    EXPECT_GE(dnsCheck["lookupMs"].toInteger(-1), 0);
    const QString result = dnsCheck["result"].toString();
    EXPECT_TRUE(
        QStringList({"answered", "nxdomain", "servfail", "refused", "timeout", "no_resolver", "invalid_reply", "error"})
            .contains(result))
        << result.toStdString();
    EXPECT_EQ(dnsCheck["answered"], result == "answered" || result == "nxdomain");
    const QJsonObject ended = events[order[8]].properties;
    EXPECT_EQ(ended["serverId"], attempt["serverId"]);
    EXPECT_EQ(ended["userInitiated"], true);
    EXPECT_EQ(ended["disconnectSuccess"], true);
    EXPECT_EQ(ended["isProxy"], false);
    EXPECT_GE(ended["sessionDurationMs"].toInteger(-1), 0);
    for (const StoredEvent& event : events) {
        SCOPED_TRACE(event.name.toStdString());
        EXPECT_EQ(event.properties["token"].toString().toStdString(), kToken);
        EXPECT_EQ(event.properties["$os"], "Linux");
        EXPECT_FALSE(event.properties["$insert_id"].toString().isEmpty());
        EXPECT_EQ(event.properties["sessionId"], event.sessionId);
    }
    EXPECT_EQ(completed["distinct_id"], userId);
    EXPECT_FALSE(started.contains("distinct_id"));

    // The three profile updates of the sign-in, each answered "1", and verified: they leave a moment before the link
    // opens from the same address, which vouches for them.
    QSet<QString> operations;
    for (const QJsonValue& row :
         query("SELECT operation FROM analytics_profiles WHERE distinct_id = '" + userId.toStdString() + "'"))
        operations.insert(row["operation"].toString());
    EXPECT_EQ(operations, (QSet<QString>{"$set", "$set_once", "$union"}));
    EXPECT_TRUE(
        query("SELECT operation FROM analytics_unverified_profiles WHERE distinct_id = '" + userId.toStdString() + "'")
            .isEmpty());
    EXPECT_TRUE(logHas(
        *client, "QuillmereAnalyticsManager: Successfully updated user profile ($set) for: " + userId.toStdString()))
        << logs(*client);
    EXPECT_FALSE(logHas(*client, "profile update failed")) << logs(*client);

    // Nothing personal: neither program's keys or tunnel addresses, the sign-in link's values, the e-mail address
    // or the program's log lines are among any stored event.
    const std::string everything = describe(storedEvents());
    secrets.push_back(kEmail);
    // The link's values other than the user's id, which every event of the signed-in user carries.
    for (const auto& [key, value] : QUrlQuery(QUrl(QString::fromStdString(lastSignInLink()))).queryItems())
        if (value.size() >= 8 && value != userId) secrets.push_back(value.toStdString());
    for (const char* line :
         {"Helper initialization successful", "ClientConnectionManager:", "QuillmereAnalyticsManager:"})
        secrets.push_back(line);
    for (const std::string& secret : secrets) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    }

    // Analytics switched off in the settings: after a restart not one event reaches the service, not even the
    // start of the run or its end.
    ASSERT_TRUE(pressButton(*client, "Settings")) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return pressButton(*client, "Analytics"); }, std::chrono::seconds(30)))
        << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return logHas(*client, "QuillmereAnalyticsManager: User consent revoked"); },
                          std::chrono::seconds(30)))
        << logs(*client);
    ASSERT_TRUE(stop(client->programPid, std::chrono::seconds(30)));
    const QSet<QString> earlierSessions = sessionsOf(*client);
    const std::string startLine = "QuillmereAnalyticsManager: Application started in";
    const std::string endLine = "QuillmereAnalyticsManager: Application ended after";
    const std::string readyLine = "Helper initialization successful";
    const std::size_t runs = countInLog(*client, startLine);
    const std::size_t ends = countInLog(*client, endLine);
    const std::size_t readies = countInLog(*client, readyLine);
    startProgram(*client);
    ASSERT_FALSE(HasFatalFailure());
    // Up and running again, past its start-up.
    ASSERT_TRUE(waitUntil([&] { return countInLog(*client, readyLine) > readies; }, kStartLimit)) << logs(*client);
    EXPECT_GT(countInLog(*client, startLine), runs) << logs(*client);
    ASSERT_TRUE(stop(client->programPid, std::chrono::seconds(30))) << logs(*client);
    client->programPid = -1;
    EXPECT_GT(countInLog(*client, endLine), ends) << logs(*client);
    const QSet<QString> laterSessions = sessionsOf(*client) - earlierSessions;
    EXPECT_FALSE(laterSessions.isEmpty()) << logs(*client);
    // The server goes on sending its own events; none of the client's later sessions is among them.
    for (const StoredEvent& event : storedEvents())
        EXPECT_FALSE(laterSessions.contains(event.sessionId))
            << event.name.toStdString() << " " << event.text.toStdString();
}

// A server device says so from the start of a run. A person who switched analytics off sends nothing more, not
// even the events a run without the service kept on disk for later.
TEST_F(AnalyticsEndToEndTest, AServerStartsAsOneAndEventsKeptOfflineAreNotSentAfterAnOptOut) {
    signInAndLinkBoth();
    ASSERT_FALSE(HasFatalFailure());

    stopProgram(*server);
    const QSet<QString> serverEarlier = sessionsOf(*server);
    startProgram(*server);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        waitUntil([&] { return find(eventsOf(*server, serverEarlier), "application_started"); }, kDeliveryLimit))
        << describe(eventsOf(*server, serverEarlier)) << logs(*server);
    const std::vector<StoredEvent> serverEvents = eventsOf(*server, serverEarlier);
    const bool allAsServer = std::all_of(serverEvents.begin(), serverEvents.end(), [](const StoredEvent& event) {
        return event.properties["operationMode"].toString() == QLatin1String("Server");
    });
    EXPECT_TRUE(allAsServer) << describe(serverEvents)
                             << "\nearlier sessions: " << QStringList(serverEarlier.values()).join(", ").toStdString()
                             << "\n"
                             << logs(*server);
    // From here on every analytics request the service takes is the client's.
    stopProgram(*server);

    // A run without the service: what it could not send is kept on disk.
    stopProgram(*client);
    cutOffFromService(*client, true);
    ASSERT_FALSE(HasFatalFailure());
    // A batch of events that failed, not a profile update.
    const std::string failedLine = "(retryable: yes)";
    const std::size_t failures = timesInLog(*client, failedLine);
    startProgram(*client);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return timesInLog(*client, failedLine) > failures; }, kStartLimit)) << logs(*client);
    stopProgram(*client);
    const QJsonArray kept =
        QJsonDocument::fromJson(QByteArray::fromStdString(readTextFile(keptEventsFile(*client)))).array();
    ASSERT_FALSE(kept.isEmpty()) << logs(*client);

    // Analytics switched off, then a run with the service back: not one request, and nothing kept any more.
    storeConsent(*client, false);
    ASSERT_FALSE(HasFatalFailure());
    cutOffFromService(*client, false);
    ASSERT_FALSE(HasFatalFailure());
    const int requests = analyticsRequests();
    ASSERT_GE(requests, 0);
    startProgram(*client);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return linked(deviceId(*client)); }, kStartLimit)) << logs(*client);
    // Kept events would be sent again 5 s after the start; nothing shows that they were not, so the run lasts
    // three times as long before it ends.
    std::this_thread::sleep_until(started + std::chrono::seconds(15));
    stopProgram(*client);
    EXPECT_EQ(analyticsRequests(), requests) << analyticsLog(*client);
    EXPECT_FALSE(std::filesystem::exists(keptEventsFile(*client))) << analyticsLog(*client);
    EXPECT_TRUE(logHas(*client, "QuillmereAnalyticsManager: Analytics switched off; deleted the saved events"))
        << analyticsLog(*client);
}

}  // namespace
