// The service while an outsider holds 500 half-open connections and sends 100 wrong-password sign-ins
// at once: a routed frame's round trip between two devices and a fresh sign-in's time, as ratios to
// the same measurements without the attack in the same run (goal: at most 2, no failure). Then the
// service's memory after 1000 frames of 60 KB sent to a link that never reads (goal: bounded, link
// closed), as a ratio to its memory before.
// BM_SignallingUnderEachAttack: another account's routed round trip p99 while each attack runs on its
// own (an upgrade header before a huge body, slow readers of an update package, an analytics flood,
// parallel log reports of one account, a burst of large server announcements, wrong passwords checked
// in bulk, padded analytics from several addresses that keep the database at its size, new accounts
// asked for in bulk from many addresses), as a ratio to the same service idle in the same run.
// BM_LogReportsOfManyAccounts: another account's routed round trip p99 while 30 accounts from 15
// addresses each upload a 49 MiB log report at once, as a ratio to the same service idle, and the
// service's memory after the uploads ended as a ratio to its memory before them.
// BM_SlowCallers: a bystander's routed round trip (p50, p99; the same idle, just before) and a newcomer's
// share of requests served while slow callers hold the service: request heads sent a line at a time from four
// addresses, report bodies that trickle in from six accounts on three addresses, reports of about 42 MiB sent just
// above the floor rate by six accounts on six /24s, and connections kept alive between
// requests from seven /24s and 64 fresh networks (its hard limit 1024 there); with the service's descriptors and
// memory at the end. The service starts with a shell's descriptor limit (1024, hard limit 4096). Given
// --reference-service=PATH, an earlier build of the service, the same run measures it first ("before_"), then the one
// built ("after_"). BM_SignUpsFromOneNetwork, BM_ReportsFillingTheStore, BM_FourAccountsFillTheStore,
// BM_HeadsHalfSentAndAnOffice, BM_UploadsAtTheDueRate, BM_SpreadAnalytics: a bystander's routed round trip (p50, p99),
// a newcomer's share served (sign-ups from networks of their own, reports of accounts with nothing stored, an office's
// eight kept connections all answered, a heavy user's events kept) and the service's descriptors and memory while one
// network asks for new accounts without pause, accounts fill the report store (or four accounts fill it with a report
// each), slow heads hold 1024 connections, uploads at the due rate restart before their end, or senders spread over
// one network's addresses flood analytics; against this build
// ("after_") and, given --reference-service=PATH, another build of the service ("before_") in the same run.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>
#include <map>

#include "AnalyticsIngestion.h"
#include "DevServiceFixture.h"
#include "ReferenceService.h"

using namespace DevServiceTest;
using DevService::AnalyticsIngestion;

namespace {

constexpr int kHalfOpen = 500;
constexpr int kWrongPasswords = 100;
constexpr int kTargets = 10;
constexpr int kRoundTrips = 50;
const QString kPassword = "the bench's password";

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * (values.size() - 1))];
}

class Lab {
public:
    explicit Lab(QString program = QStringLiteral(QUILLMERE_SERVICE_PATH)) : program_(std::move(program)) {}

    // prepare: set on the process before it starts.
    bool start(const QStringList& arguments = {}, const std::function<void(ServiceProcess&)>& prepare = {}) {
        ensureApplication();
        certificates_ = std::make_unique<LabCertificates>(scratch_.path());
        QString error;
        if (!certificates_->make(error)) return false;
        QDir(scratch_.path()).mkpath("state");
        service_ = std::make_unique<ServiceProcess>(scratch_.path() + "/state", arguments, program_);
        if (prepare) prepare(*service_);
        control_.setBearerSource([this] { return service_->controlToken(); });
        https_ = std::make_unique<HttpClient>(certificates_->clientConfiguration());
        return service_->start(*certificates_, error);
    }
    QString control(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(service_->controlPort()).arg(path);
    }
    QString mint(const QString& email) {
        return control_.postJson(control("/control/tokens"), {{"email", email}}).json().value("token").toString();
    }
    // A sign-in through the form; its time in milliseconds, or -1 when it failed.
    double signInMs(const QString& email) {
        QUrlQuery form;
        form.addQueryItem("callback_url", QString::fromLatin1(QUrl::toPercentEncoding("quillmere://auth")));
        form.addQueryItem("email", QString::fromLatin1(QUrl::toPercentEncoding(email)));
        form.addQueryItem("password", QString::fromLatin1(QUrl::toPercentEncoding(kPassword)));
        QElapsedTimer clock;
        clock.start();
        const int status = https_
                               ->post(service_->httpsBase() + "/login-form",
                                      form.toString(QUrl::FullyEncoded).toLatin1(), "application/x-www-form-urlencoded")
                               .status;
        return status == 200 ? clock.nsecsElapsed() / 1e6 : -1;
    }
    std::unique_ptr<ScriptedDevice> device(const QString& id, const QString& token) {
        auto device = std::make_unique<ScriptedDevice>(id, token, certificates_->clientConfiguration());
        device->open(service_->httpsBase());
        return device;
    }
    // One person's server and client, the server announced and both quiet: whose round trips are measured.
    std::pair<std::unique_ptr<ScriptedDevice>, std::unique_ptr<ScriptedDevice>> bystanders() {
        const QString token = mint("bystander@lab.test");
        auto server = device("bystander-server", token);
        auto client = device("bystander-client", token);
        server->send("VPN_DEVICE_MODE_UPDATE", modeUpdate("server", "server", testKey('S')));
        QTest::qWait(300);
        server->discardFrames();
        client->discardFrames();
        return {std::move(server), std::move(client)};
    }
    const LabCertificates& certificates() const { return *certificates_; }
    QString scratchPath() const { return scratch_.path(); }
    ServiceProcess& service() { return *service_; }
    HttpClient& controlClient() { return control_; }

private:
    QString program_;
    QTemporaryDir scratch_;
    std::unique_ptr<LabCertificates> certificates_;
    std::unique_ptr<ServiceProcess> service_;
    HttpClient control_;
    std::unique_ptr<HttpClient> https_;
};

// One routed round trip: a connection request forwarded to the server, its refusal forwarded back;
// milliseconds, or -1 when a frame did not arrive.
double roundTripMs(ScriptedDevice& server, ScriptedDevice& client) {
    const QString requestId = newId();
    QElapsedTimer clock;
    clock.start();
    client.send("VPN_CONNECTION_REQUEST", {{"request_id", requestId},
                                           {"client_device_id", client.id()},
                                           {"server_device_id", server.id()},
                                           {"client_name", "bench"},
                                           {"client_public_key", testKey('C')}});
    if (!server.waitFor("VPN_CONNECTION_REQUEST")) return -1;
    server.send("VPN_CONNECTION_RESPONSE", {{"request_id", requestId},
                                            {"client_device_id", client.id()},
                                            {"server_device_id", server.id()},
                                            {"accepted", false},
                                            {"message", "Server not configured"}});
    if (!client.waitFor("VPN_CONNECTION_RESPONSE")) return -1;
    const double ms = clock.nsecsElapsed() / 1e6;
    server.discardFrames();
    client.discardFrames();
    return ms;
}

struct Measurement {
    std::vector<double> roundTrips;
    std::vector<double> signIns;
    int failures = 0;
};

Measurement measure(Lab& lab, ScriptedDevice& server, ScriptedDevice& client, const QString& label) {
    Measurement result;
    for (int i = 0; i < kRoundTrips; ++i) {
        const double ms = roundTripMs(server, client);
        ms < 0 ? ++result.failures : (result.roundTrips.push_back(ms), 0);
        if (i % 10 == 0) {
            const double signIn = lab.signInMs(QStringLiteral("fresh-%1-%2@lab.test").arg(label).arg(i));
            signIn < 0 ? ++result.failures : (result.signIns.push_back(signIn), 0);
        }
    }
    return result;
}

// TCP connections from another loopback address that never start a handshake.
std::vector<int> holdHalfOpen(quint16 port) {
    std::vector<int> fds;
    for (int i = 0; i < kHalfOpen; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        fds.push_back(fd);
    }
    return fds;
}

// Wrong passwords against existing accounts, each from its own loopback address, all at once.
std::vector<std::unique_ptr<QProcess>> wrongPasswords(Lab& lab) {
    std::vector<std::unique_ptr<QProcess>> guesses;
    for (int i = 0; i < kWrongPasswords; ++i) {
        auto curl = std::make_unique<QProcess>();
        curl->start(
            "/usr/bin/curl",
            {"-s", "-o", "/dev/null", "--max-time", "30", "--cacert", lab.certificates().caPath(), "--interface",
             QStringLiteral("127.0.1.%1").arg(i + 1), "--data-urlencode", "callback_url=quillmere://auth",
             "--data-urlencode", QStringLiteral("email=target-%1@lab.test").arg(i % kTargets), "--data-urlencode",
             "password=a wrong guess", lab.service().httpsBase() + "/login-form"});
        guesses.push_back(std::move(curl));
    }
    return guesses;
}

void BM_ServiceUnderAttack(benchmark::State& state) {
    for (auto _ : state) {
        Lab lab;
        // The bench's own twenty new accounts come from one network, which may make an eighth of the budget.
        if (!lab.start({"--new-accounts-per-minute", "160"})) {
            state.SkipWithError("the service did not start");
            return;
        }
        for (int i = 0; i < kTargets; ++i) lab.signInMs(QStringLiteral("target-%1@lab.test").arg(i));
        const QString token = lab.mint("devices@lab.test");
        auto server = lab.device("bench-server", token);
        auto client = lab.device("bench-client", token);
        server->send("VPN_DEVICE_MODE_UPDATE", modeUpdate("server", "server", testKey('S')));
        QTest::qWait(300);
        server->discardFrames();
        client->discardFrames();

        const Measurement quiet = measure(lab, *server, *client, "quiet");
        const std::vector<int> halfOpen = holdHalfOpen(lab.service().httpsPort());
        auto guesses = wrongPasswords(lab);
        const Measurement attacked = measure(lab, *server, *client, "attacked");
        for (auto& guess : guesses) guess->waitForFinished(30000);
        for (const int fd : halfOpen) ::close(fd);

        state.counters["round_trip_quiet_p50_ms"] = percentile(quiet.roundTrips, 0.5);
        state.counters["round_trip_attacked_p50_ms"] = percentile(attacked.roundTrips, 0.5);
        state.counters["round_trip_p50_ratio"] =
            percentile(attacked.roundTrips, 0.5) / std::max(1e-3, percentile(quiet.roundTrips, 0.5));
        state.counters["round_trip_p99_ratio"] =
            percentile(attacked.roundTrips, 0.99) / std::max(1e-3, percentile(quiet.roundTrips, 0.99));
        state.counters["sign_in_quiet_p50_ms"] = percentile(quiet.signIns, 0.5);
        state.counters["sign_in_attacked_p50_ms"] = percentile(attacked.signIns, 0.5);
        state.counters["sign_in_p50_ratio"] =
            percentile(attacked.signIns, 0.5) / std::max(1e-3, percentile(quiet.signIns, 0.5));
        state.counters["failures"] = quiet.failures + attacked.failures;

        // A link that completes the upgrade and then reads next to nothing.
        const QString sinkToken = lab.mint("sink@lab.test");
        QTcpSocket sink;
        sink.setReadBufferSize(1024);
        sink.connectToHost(QHostAddress::LocalHost, lab.service().httpPort());
        sink.waitForConnected(3000);
        sink.write(
            "GET /ws?device_id=sink HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
            sinkToken.toUtf8() + "\r\n\r\n");
        QTest::qWait(300);
        const qint64 before = lab.service().residentKiB();
        const QString frame = QString(60 * 1000, 'f');
        int accepted = 0;
        for (int i = 0; i < 1000; ++i) {
            if (lab.controlClient()
                    .postJson(lab.control("/control/send"), {{"device_id", "sink"}, {"text", frame}})
                    .status == 200) {
                ++accepted;
            }
        }
        QTest::qWait(300);
        const qint64 after = lab.service().residentKiB();
        const QJsonArray links = lab.controlClient().get(lab.control("/control/links")).json().value("links").toArray();
        const bool sinkOpen = std::any_of(links.begin(), links.end(), [](const QJsonValue& link) {
            return link.toObject().value("device_id").toString() == "sink";
        });
        state.counters["sink_frames_accepted"] = accepted;
        state.counters["sink_link_open"] = sinkOpen ? 1 : 0;
        state.counters["rss_before_MiB"] = before / 1024.0;
        state.counters["rss_after_MiB"] = after / 1024.0;
        state.counters["rss_ratio"] = static_cast<double>(after) / std::max<qint64>(1, before);
    }
}
BENCHMARK(BM_ServiceUnderAttack)->Iterations(1)->Unit(benchmark::kSecond);

const QString kAnalyticsToken = QStringLiteral("00112233445566778899aabbccddeeff");

// What an attack leaves running while the round trips are measured; gone when destroyed.
struct RunningAttack {
    std::vector<std::unique_ptr<QProcess>> processes;
    std::vector<std::unique_ptr<ScriptedDevice>> devices;
    std::function<void()> feed;  // called between round trips
};

// Attackers run in processes of their own, so that their TLS work is not the bench's own event loop's: a Python
// script given the lab's CA and the service's HTTPS port.
RunningAttack pythonAttack(Lab& lab, const QString& script) {
    RunningAttack attack;
    attack.processes.push_back(std::make_unique<QProcess>());
    attack.processes.back()->start(
        "/usr/bin/python3", {"-c", script, lab.certificates().caPath(), QString::number(lab.service().httpsPort())});
    return attack;
}

RunningAttack upgradeThenHugeBody(Lab& lab) {
    const QString script = QStringLiteral(
        "import socket, ssl, sys\n"
        "context = ssl.create_default_context(cafile=sys.argv[1])\n"
        "raw = socket.create_connection(('127.0.0.1', int(sys.argv[2])), source_address=('127.0.4.1', 0))\n"
        "s = context.wrap_socket(raw, server_hostname='127.0.0.1')\n"
        "s.sendall(b'GET /echo HTTP/1.1\\r\\nHost: x\\r\\nUpgrade: websocketx\\r\\nConnection: Upgrade\\r\\n\\r\\n'\n"
        "          b'POST /auth/refresh HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: 4294967296\\r\\n\\r\\n')\n"
        "piece = b'b' * (1 << 20)\n"
        "try:\n"
        "    for _ in range(4096): s.sendall(piece)\n"
        "except OSError:\n"
        "    pass\n");
    return pythonAttack(lab, script);
}

RunningAttack slowFeedReaders(Lab& lab) {
    RunningAttack attack;
    for (int i = 0; i < 50; ++i) {
        QStringList arguments = {"-s",           "-o",
                                 "/dev/null",    "-Z",
                                 "--limit-rate", "16k",
                                 "--max-time",   "60",
                                 "--cacert",     lab.certificates().caPath(),
                                 "--interface",  QStringLiteral("127.0.5.%1").arg(i + 1)};
        for (int j = 0; j < 4; ++j) arguments << lab.service().httpsBase() + "/updates/package.deb";
        attack.processes.push_back(std::make_unique<QProcess>());
        attack.processes.back()->start("/usr/bin/curl", arguments);
    }
    QTest::qWait(1000);  // their downloads have started
    return attack;
}

RunningAttack analyticsFlood(Lab& lab) {
    RunningAttack attack;
    const QJsonArray events{
        QJsonObject{{"event", "e"}, {"properties", QJsonObject{{"token", kAnalyticsToken}, {"$insert_id", "x"}}}}};
    const QByteArray body =
        "data=" + QUrl::toPercentEncoding(QJsonDocument(events).toJson(QJsonDocument::Compact).toBase64());
    for (int i = 0; i < 8; ++i) {
        QStringList arguments = {"-s",
                                 "-o",
                                 "/dev/null",
                                 "-Z",
                                 "--parallel-max",
                                 "8",
                                 "--max-time",
                                 "60",
                                 "--cacert",
                                 lab.certificates().caPath(),
                                 "--interface",
                                 QStringLiteral("127.0.6.%1").arg(i + 1),
                                 "--data-binary",
                                 QString::fromLatin1(body)};
        for (int j = 0; j < 250; ++j) arguments << lab.service().httpsBase() + "/track";
        attack.processes.push_back(std::make_unique<QProcess>());
        attack.processes.back()->start("/usr/bin/curl", arguments);
    }
    return attack;
}

RunningAttack parallelLogReports(Lab& lab) {
    RunningAttack attack;
    const QString report = lab.scratchPath() + "/report.zip";
    QFile file(report);
    file.open(QIODevice::WriteOnly);
    file.resize(40LL * 1024 * 1024);
    file.close();
    const QString token = lab.mint("reporter@lab.test");
    for (int i = 0; i < 10; ++i) {
        attack.processes.push_back(std::make_unique<QProcess>());
        attack.processes.back()->start(
            "/usr/bin/curl",
            {"-s", "-o", "/dev/null", "--max-time", "60", "--cacert", lab.certificates().caPath(), "--interface",
             "127.0.7.1", "-H", "Cookie: auth_token=" + token, "-F", "trigger_type=user_report", "-F",
             "file=@" + report + ";type=application/zip", lab.service().httpsBase() + "/api/log-report"});
    }
    return attack;
}

RunningAttack announcementBurst(Lab& lab) {
    RunningAttack attack;
    const QString token = lab.mint("announcer@lab.test");
    QJsonArray addresses;
    for (int i = 0; i < 64; ++i) {
        addresses.append(QJsonObject{{"interface", QString(62, 'i')}, {"ip", QString(64, 'a')}});
    }
    for (int i = 0; i < 31; ++i) attack.devices.push_back(lab.device(QStringLiteral("announcer-%1").arg(i), token));
    std::vector<ScriptedDevice*> senders;
    for (const auto& device : attack.devices) senders.push_back(device.get());
    attack.feed = [senders, addresses, round = 0]() mutable {
        ++round;
        for (size_t i = 0; i < senders.size(); ++i) {
            QJsonObject update =
                modeUpdate(QString(200, 'n') + QString::number(round), "server", testKey(static_cast<char>('a' + i)));
            update.insert("all_ips", addresses);
            senders[i]->send("VPN_DEVICE_MODE_UPDATE", update);
            senders[i]->discardFrames();
        }
    };
    return attack;
}

// Padded events naming many users from seven addresses, well past the database's size: the writer trims the
// largest senders and gives the pages back while the round trips are measured.
RunningAttack analyticsAtItsSize(Lab& lab) {
    RunningAttack attack;
    for (int i = 0; i < 7; ++i) {
        QJsonArray events;
        for (int e = 0; e < 50; ++e) {
            events.append(
                QJsonObject{{"event", "e"},
                            {"properties", QJsonObject{{"token", kAnalyticsToken},
                                                       {"$insert_id", QStringLiteral("padded-%1-%2").arg(i).arg(e)},
                                                       {"distinct_id", QStringLiteral("user-%1").arg(e)},
                                                       {"padding", QString(600, 'p')}}}});
        }
        const QByteArray body =
            "data=" + QUrl::toPercentEncoding(QJsonDocument(events).toJson(QJsonDocument::Compact).toBase64());
        QFile file(lab.scratchPath() + QStringLiteral("/padded-%1").arg(i));
        file.open(QIODevice::WriteOnly);
        file.write(body);
        file.close();
        QStringList arguments = {"-s",
                                 "-o",
                                 "/dev/null",
                                 "-Z",
                                 "--parallel-max",
                                 "4",
                                 "--max-time",
                                 "60",
                                 "--cacert",
                                 lab.certificates().caPath(),
                                 "--interface",
                                 QStringLiteral("127.0.8.%1").arg(i + 1),
                                 "--data-binary",
                                 "@" + file.fileName()};
        for (int j = 0; j < 110; ++j) arguments << lab.service().httpsBase() + "/track";
        attack.processes.push_back(std::make_unique<QProcess>());
        attack.processes.back()->start("/usr/bin/curl", arguments);
    }
    return attack;
}

// New accounts asked for through the form from addresses of one /24 (prefix and a number), each asking for a few
// one after another.
RunningAttack signUpsFrom(Lab& lab, const QString& prefix, int addresses, int each) {
    RunningAttack attack;
    for (int i = 0; i < addresses; ++i) {
        QStringList arguments;
        for (int j = 0; j < each; ++j) {
            if (j > 0) arguments << "--next";
            arguments << "-s"
                      << "-o"
                      << "/dev/null"
                      << "--max-time"
                      << "60"
                      << "--cacert" << lab.certificates().caPath() << "--interface" << prefix + QString::number(i + 1)
                      << "--data-urlencode"
                      << "callback_url=quillmere://auth"
                      << "--data-urlencode" << QStringLiteral("email=made-%1%2-%3@lab.test").arg(prefix).arg(i).arg(j)
                      << "--data-urlencode"
                      << "password=" + kPassword << lab.service().httpsBase() + "/login-form";
        }
        attack.processes.push_back(std::make_unique<QProcess>());
        attack.processes.back()->start("/usr/bin/curl", arguments);
    }
    return attack;
}

// New accounts asked for through the form from 64 addresses at once, four each: the service makes only its
// minute's bound of them and answers the others at once.
RunningAttack signUpsInBulk(Lab& lab) { return signUpsFrom(lab, "127.0.9.", 64, 4); }

// Wrong passwords against existing accounts, all at once; the round trips start while they are checked.
RunningAttack wrongPasswordGuesses(Lab& lab) {
    for (int i = 0; i < kTargets; ++i) lab.signInMs(QStringLiteral("target-%1@lab.test").arg(i));
    RunningAttack attack;
    attack.processes = wrongPasswords(lab);
    QTest::qWait(500);
    return attack;
}

std::vector<double> roundTripsDuring(ScriptedDevice& server, ScriptedDevice& client, RunningAttack* attack) {
    std::vector<double> roundTrips;
    for (int i = 0; i < kRoundTrips; ++i) {
        if (attack && attack->feed) attack->feed();
        const double ms = roundTripMs(server, client);
        roundTrips.push_back(ms < 0 ? 5000 : ms);  // a lost frame counts as the wait that gave up
    }
    return roundTrips;
}

void BM_SignallingUnderEachAttack(benchmark::State& state) {
    for (auto _ : state) {
        Lab lab;
        QTemporaryDir feed;
        QFile package(feed.path() + "/package.deb");
        package.open(QIODevice::WriteOnly);
        package.resize(8LL * 1024 * 1024);
        package.close();
        // The targets of the wrong passwords, ten new accounts, come from one network, which may make an eighth of
        // the budget.
        if (!lab.start({"--new-accounts-per-minute", "80", "--analytics-tokens", kAnalyticsToken, "--update-folder",
                        feed.path(), "--analytics-max-bytes", QString::number(4 * 1024 * 1024)})) {
            state.SkipWithError("the service did not start");
            return;
        }
        auto [server, client] = lab.bystanders();
        const double idle = percentile(roundTripsDuring(*server, *client, nullptr), 0.99);
        state.counters["idle_p99_ms"] = idle;
        const std::vector<std::pair<const char*, std::function<RunningAttack(Lab&)>>> attacks = {
            {"upgrade_then_huge_body", upgradeThenHugeBody},
            {"slow_feed_readers", slowFeedReaders},
            {"analytics_flood", analyticsFlood},
            {"parallel_log_reports", parallelLogReports},
            {"announcement_burst", announcementBurst},
            {"wrong_password_guesses", wrongPasswordGuesses},
            {"analytics_at_its_size", analyticsAtItsSize},
            {"sign_ups_in_bulk", signUpsInBulk}};
        for (const auto& [name, start] : attacks) {
            const qint64 before = lab.service().residentKiB();
            RunningAttack attack = start(lab);
            const double p99 = percentile(roundTripsDuring(*server, *client, &attack), 0.99);
            state.counters[std::string(name) + "_p99_ratio"] = p99 / std::max(1e-3, idle);
            state.counters[std::string(name) + "_rss_growth_MiB"] = (lab.service().residentKiB() - before) / 1024.0;
            for (auto& process : attack.processes) process->kill();
            for (auto& process : attack.processes) process->waitForFinished(5000);
            attack = {};
            QTest::qWait(500);
            server->discardFrames();
            client->discardFrames();
        }
    }
}
BENCHMARK(BM_SignallingUnderEachAttack)->Iterations(1)->Unit(benchmark::kSecond);

// 256 TLS connections from each source, every connection sending the first line of a head and then one header line
// every 20 s; a connection the service closes is opened again.
RunningAttack slowHeadsFrom(Lab& lab, const QStringList& sources) {
    RunningAttack attack;
    const QString script = QStringLiteral(
        "import socket, ssl, sys, time\n"
        "context = ssl.create_default_context(cafile=sys.argv[1])\n"
        "port, source = int(sys.argv[2]), sys.argv[3]\n"
        "def opened():\n"
        "    try:\n"
        "        raw = socket.create_connection(('127.0.0.1', port), timeout=5, source_address=(source, 0))\n"
        "        s = context.wrap_socket(raw, server_hostname='127.0.0.1')\n"
        "        s.sendall(b'GET /echo HTTP/1.1\\r\\n')\n"
        "        return s\n"
        "    except OSError:\n"
        "        return None\n"
        "held = [opened() for _ in range(256)]\n"
        "line = 0\n"
        "while True:\n"
        "    time.sleep(20)\n"
        "    line += 1\n"
        "    for i, s in enumerate(held):\n"
        "        try:\n"
        "            s.sendall(b'X-Slow-%d: x\\r\\n' % line)\n"
        "        except (OSError, AttributeError):\n"
        "            held[i] = opened()\n");
    for (const QString& source : sources) {
        attack.processes.push_back(std::make_unique<QProcess>());
        attack.processes.back()->start("/usr/bin/python3", {"-c", script, lab.certificates().caPath(),
                                                            QString::number(lab.service().httpsPort()), source});
    }
    return attack;
}

// From four addresses in four /24s of one /16.
RunningAttack slowHeads(Lab& lab) {
    return slowHeadsFrom(lab, {"127.0.40.1", "127.0.41.1", "127.0.42.1", "127.0.43.1"});
}

// A sixth of the bytes under way the service allows by default, less room for each one's form.
constexpr qint64 kSixthOfTheUploadBytes = 256LL * 1024 * 1024 / 6 - 16 * 1024;

// Accounts of their own, one from each source, each declare a report of this length and send a piece of it every
// interval; an upload the service ends is started again.
RunningAttack uploadsFrom(Lab& lab, const QString& name, const QStringList& sources, qint64 length, int intervalSeconds,
                          int pieceBytes) {
    RunningAttack attack;
    const QString script = QStringLiteral(
        "import socket, ssl, sys, time\n"
        "context = ssl.create_default_context(cafile=sys.argv[1])\n"
        "port, source, token, length = int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]\n"
        "interval, piece = int(sys.argv[6]), int(sys.argv[7])\n"
        "while True:\n"
        "    try:\n"
        "        raw = socket.create_connection(('127.0.0.1', port), timeout=5, source_address=(source, 0))\n"
        "        s = context.wrap_socket(raw, server_hostname='127.0.0.1')\n"
        "        s.sendall(b'POST /api/log-report HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nCookie: auth_token=' +\n"
        "                  token.encode() + b'\\r\\nContent-Type: multipart/form-data; boundary=b\\r\\n'\n"
        "                  b'Content-Length: ' + length.encode() + b'\\r\\n\\r\\n--b')\n"
        "        s.settimeout(interval)\n"
        "        while True:\n"
        "            try:\n"
        "                if not s.recv(4096): break\n"
        "            except socket.timeout:\n"
        "                s.sendall(b'x' * piece)\n"
        "    except OSError:\n"
        "        time.sleep(1)\n");
    for (int i = 0; i < sources.size(); ++i) {
        const QString token = lab.mint(QStringLiteral("%1-%2@lab.test").arg(name).arg(i));
        attack.processes.push_back(std::make_unique<QProcess>());
        attack.processes.back()->start(
            "/usr/bin/python3",
            {"-c", script, lab.certificates().caPath(), QString::number(lab.service().httpsPort()), sources[i], token,
             QString::number(length), QString::number(intervalSeconds), QString::number(pieceBytes)});
    }
    return attack;
}

// Six free accounts on three addresses (two on each, in three /24s) declare reports that take all but
// 96 KiB of the bytes under way the service allows by default, and send one byte every 30 s.
RunningAttack slowUploads(Lab& lab) {
    QStringList sources;
    for (int i = 0; i < 6; ++i) sources << QStringLiteral("127.0.%1.1").arg(50 + i / 2);
    return uploadsFrom(lab, "slow-uploader", sources, kSixthOfTheUploadBytes, 30, 1);
}

// Six accounts on six /24s each declare a report of a sixth of the bytes under way the service allows by default
// (about 42 MiB) and send 9000 bytes a second of it, just above the floor.
RunningAttack uploadsAboveTheFloor(Lab& lab) {
    QStringList sources;
    for (int i = 0; i < 6; ++i) sources << QStringLiteral("127.%1.0.1").arg(80 + i);
    return uploadsFrom(lab, "floor-uploader", sources, kSixthOfTheUploadBytes, 1, 9000);
}

// Connections kept alive between requests, a whole request every 50 s on each: 64 from each of seven /24s (each in a
// /16 of its own), then one from each of 64 fresh networks.
RunningAttack keptAliveConnections(Lab& lab) {
    const QString script = QStringLiteral(
        "import socket, ssl, sys, time\n"
        "context = ssl.create_default_context(cafile=sys.argv[1])\n"
        "held = []\n"
        "def ask(s):\n"
        "    s.sendall(b'GET /echo HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
        "    s.recv(4096)\n"
        "def open_from(source):\n"
        "    try:\n"
        "        raw = socket.create_connection(('127.0.0.1', int(sys.argv[2])), timeout=10, source_address=(source, "
        "0))\n"
        "        s = context.wrap_socket(raw, server_hostname='127.0.0.1')\n"
        "        ask(s)\n"
        "        held.append(s)\n"
        "    except OSError:\n"
        "        pass\n"
        "for network in range(70, 77):\n"
        "    for _ in range(64): open_from('127.%d.0.1' % network)\n"
        "for network in range(150, 214): open_from('127.%d.0.1' % network)\n"
        "while True:\n"
        "    time.sleep(50)\n"
        "    for s in list(held):\n"
        "        try:\n"
        "            ask(s)\n"
        "        except OSError:\n"
        "            held.remove(s)\n");
    return pythonAttack(lab, script);
}

// The service's open descriptors, or 0.
int openDescriptors(qint64 pid) {
    return static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                                .size());
}

// Until the service's open descriptors stop growing: the attack is in place.
void waitForAttackInPlace(Lab& lab) {
    int before = -1;
    for (int i = 0; i < 30 && openDescriptors(lab.service().pid()) != before; ++i) {
        before = openDescriptors(lab.service().pid());
        QTest::qWait(1000);
    }
}

// Requests of new clients, each from an address and /24 of its own: the share answered.
double newcomersServed(Lab& lab, int attempts) {
    int served = 0;
    for (int i = 0; i < attempts; ++i) {
        QString output;
        runProgram(
            "/usr/bin/curl",
            {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "--cacert", lab.certificates().caPath(),
             "--interface", QStringLiteral("127.%1.0.1").arg(100 + i), lab.service().httpsBase() + "/echo"},
            10000, &output);
        if (output.trimmed() == "200") ++served;
    }
    return static_cast<double>(served) / attempts;
}

// A real user's 200 KiB report, sent again after each refusal as the program does (sooner than its 30 s): the
// share of its tries stored.
double newcomerReportsStored(Lab& lab, int attempts) {
    const QString report = lab.scratchPath() + "/small-report.zip";
    QFile file(report);
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray(200 * 1024, 'r'));
    file.close();
    int stored = 0;
    for (int i = 0; i < attempts; ++i) {
        const QString token = lab.mint(QStringLiteral("real-user-%1@lab.test").arg(i));
        QString output;
        runProgram(
            "/usr/bin/curl",
            {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "--cacert", lab.certificates().caPath(),
             "--interface", "127.60.0.1", "-H", "Cookie: auth_token=" + token, "-F", "trigger_type=user_report", "-F",
             "file=@" + report + ";type=application/zip", lab.service().httpsBase() + "/api/log-report"},
            15000, &output);
        if (output.trimmed() == "201") ++stored;
        QTest::qWait(1000);
    }
    return static_cast<double>(stored) / attempts;
}

// One service binary under each slow attack on a fresh service of its own.
void measureSlowCallers(benchmark::State& state, const std::string& label, const QString& program) {
    struct SlowAttack {
        const char* name;
        std::function<RunningAttack(Lab&)> start;
        std::function<double(Lab&)> newcomer;
        quint64 hardDescriptors;  // the soft limit is a shell's 1024
    };
    const std::vector<SlowAttack> attacks = {
        {"slow_heads", slowHeads, [](Lab& lab) { return newcomersServed(lab, 10); }, 4096},
        {"slow_uploads", slowUploads, [](Lab& lab) { return newcomerReportsStored(lab, 5); }, 4096},
        {"uploads_above_floor", uploadsAboveTheFloor, [](Lab& lab) { return newcomerReportsStored(lab, 7); }, 4096},
        {"kept_alive", keptAliveConnections, [](Lab& lab) { return newcomersServed(lab, 10); }, 1024}};
    for (const SlowAttack& attack : attacks) {
        Lab lab(program);
        if (!lab.start({},
                       [&](ServiceProcess& service) { service.setDescriptorLimit(1024, attack.hardDescriptors); })) {
            state.SkipWithError("the service did not start");
            return;
        }
        auto [server, client] = lab.bystanders();
        const std::string prefix = label + "_" + attack.name;
        const std::vector<double> idle = roundTripsDuring(*server, *client, nullptr);
        state.counters[prefix + "_bystander_idle_p50_ms"] = percentile(idle, 0.5);
        state.counters[prefix + "_bystander_idle_p99_ms"] = percentile(idle, 0.99);
        RunningAttack running = attack.start(lab);
        waitForAttackInPlace(lab);
        const std::vector<double> roundTrips = roundTripsDuring(*server, *client, &running);
        state.counters[prefix + "_bystander_p50_ms"] = percentile(roundTrips, 0.5);
        state.counters[prefix + "_bystander_p99_ms"] = percentile(roundTrips, 0.99);
        state.counters[prefix + "_newcomer_served"] = attack.newcomer(lab);
        state.counters[prefix + "_descriptors"] = openDescriptors(lab.service().pid());
        state.counters[prefix + "_rss_MiB"] = lab.service().residentKiB() / 1024.0;
        for (auto& process : running.processes) process->kill();
        for (auto& process : running.processes) process->waitForFinished(5000);
    }
}

void BM_SlowCallers(benchmark::State& state) {
    for (auto _ : state) {
        if (!referenceService().isEmpty()) measureSlowCallers(state, "before", referenceService());
        measureSlowCallers(state, "after", QStringLiteral(QUILLMERE_SERVICE_PATH));
    }
}
BENCHMARK(BM_SlowCallers)->Iterations(1)->Unit(benchmark::kSecond);

// The service's anonymous resident memory (its heap and stacks, not the files it maps), or 0.
qint64 anonymousKiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("RssAnon:")) return line.mid(8).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

void BM_LogReportsOfManyAccounts(benchmark::State& state) {
    constexpr int kUploaders = 30;
    for (auto _ : state) {
        Lab lab;
        if (!lab.start()) {
            state.SkipWithError("the service did not start");
            return;
        }
        auto [server, client] = lab.bystanders();
        const double idle = percentile(roundTripsDuring(*server, *client, nullptr), 0.99);

        const QString report = lab.scratchPath() + "/report.zip";
        QFile file(report);
        file.open(QIODevice::WriteOnly);
        file.resize(49LL * 1024 * 1024);
        file.close();
        const qint64 before = lab.service().residentKiB();
        RunningAttack attack;
        for (int i = 0; i < kUploaders; ++i) {
            const QString uploader = lab.mint(QStringLiteral("uploader-%1@lab.test").arg(i));
            attack.processes.push_back(std::make_unique<QProcess>());
            attack.processes.back()->start(
                "/usr/bin/curl",
                {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "120", "--cacert",
                 lab.certificates().caPath(), "--interface", QStringLiteral("127.0.8.%1").arg(i / 2 + 1), "-H",
                 "Cookie: auth_token=" + uploader, "-F", "trigger_type=user_report", "-F",
                 "file=@" + report + ";type=application/zip", lab.service().httpsBase() + "/api/log-report"});
        }
        qint64 peak = before;
        const qint64 anonymousBefore = anonymousKiB(lab.service().pid());
        qint64 anonymousPeak = anonymousBefore;
        std::vector<double> roundTrips;
        for (int i = 0; i < kRoundTrips; ++i) {
            const double ms = roundTripMs(*server, *client);
            roundTrips.push_back(ms < 0 ? 5000 : ms);
            if (ms < 0) state.counters["lost_round_trips"] += 1;
            peak = std::max(peak, lab.service().residentKiB());
            anonymousPeak = std::max(anonymousPeak, anonymousKiB(lab.service().pid()));
        }
        std::map<QByteArray, int> answers;
        for (auto& process : attack.processes) {
            process->waitForFinished(130000);
            ++answers[process->readAllStandardOutput().trimmed()];
        }
        QTest::qWait(1000);
        const qint64 after = lab.service().residentKiB();

        state.counters["idle_p99_ms"] = idle;
        state.counters["uploads_p99_ratio"] = percentile(roundTrips, 0.99) / std::max(1e-3, idle);
        state.counters["uploads_p50_ms"] = percentile(roundTrips, 0.5);
        state.counters["uploads_stored"] = answers["201"];
        state.counters["uploads_refused_503"] = answers["503"];
        state.counters["rss_before_MiB"] = before / 1024.0;
        // The peak counts the reports mapped from their files while they are written out.
        state.counters["rss_peak_MiB"] = peak / 1024.0;
        state.counters["rss_anon_before_MiB"] = anonymousBefore / 1024.0;
        state.counters["rss_anon_peak_MiB"] = anonymousPeak / 1024.0;
        state.counters["rss_after_MiB"] = after / 1024.0;
        state.counters["rss_after_ratio"] = static_cast<double>(after) / std::max<qint64>(1, before);
    }
}
BENCHMARK(BM_LogReportsOfManyAccounts)->Iterations(1)->Unit(benchmark::kSecond);

// What a bystander and a newcomer met while an attack ran.
struct NewcomerFigures {
    std::vector<double> roundTrips;
    double newcomerShare = 0;  // of the newcomer's tries, or events, that the service served or kept
    int descriptors = 0;       // the service's, while the attack still ran
    double rssMiB = 0;
};

// A curl run's HTTP status, as curl wrote it.
int curlStatus(const QStringList& arguments) {
    QString output;
    runProgram("/usr/bin/curl",
               QStringList{"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30"} + arguments, 40000,
               &output);
    return output.trimmed().toInt();
}

// The bystander's round trips, with one of the newcomer's tries after every fifth; the share of tries served.
NewcomerFigures bystanderAndNewcomer(Lab& lab, ScriptedDevice& server, ScriptedDevice& client,
                                     const std::function<bool(int)>& newcomerServed) {
    NewcomerFigures figures;
    int tries = 0;
    int served = 0;
    for (int i = 0; i < kRoundTrips; ++i) {
        const double ms = roundTripMs(server, client);
        figures.roundTrips.push_back(ms < 0 ? 5000 : ms);
        if (i % 5 == 4) served += newcomerServed(++tries) ? 1 : 0;
    }
    figures.newcomerShare = static_cast<double>(served) / tries;
    figures.descriptors = openDescriptors(lab.service().pid());
    figures.rssMiB = lab.service().residentKiB() / 1024.0;
    return figures;
}

// One network (32 addresses of a /24) asks for new accounts without pause; each newcomer signs up from a network
// of its own.
NewcomerFigures signUpsFromOneNetwork(Lab& lab, ScriptedDevice& server, ScriptedDevice& client) {
    RunningAttack attack = signUpsFrom(lab, "127.0.10.", 32, 8);
    QTest::qWait(2000);  // the network's sign-ups are under way
    NewcomerFigures figures = bystanderAndNewcomer(lab, server, client, [&](int newcomer) {
        return curlStatus({"--cacert", lab.certificates().caPath(), "--interface",
                           QStringLiteral("127.0.%1.1").arg(20 + newcomer), "--data-urlencode",
                           "callback_url=quillmere://auth", "--data-urlencode",
                           QStringLiteral("email=newcomer-%1@lab.test").arg(newcomer), "--data-urlencode",
                           "password=" + kPassword, lab.service().httpsBase() + "/login-form"}) == 200;
    });
    for (auto& process : attack.processes) process->kill();
    for (auto& process : attack.processes) process->waitForFinished(5000);
    return figures;
}

// A report of that many bytes (a sparse file) in the lab's scratch folder.
QString reportFile(Lab& lab, const QString& name, qint64 bytes) {
    QFile file(lab.scratchPath() + "/" + name);
    file.open(QIODevice::WriteOnly);
    file.resize(bytes);
    return file.fileName();
}

// curl's arguments that send the file from the address as a report of the account the token signs in.
QStringList reportUpload(Lab& lab, const QString& token, const QString& address, const QString& file) {
    return {"--cacert",
            lab.certificates().caPath(),
            "--interface",
            address,
            "-H",
            "Cookie: auth_token=" + token,
            "-F",
            "trigger_type=user_report",
            "-F",
            "file=@" + file + ";type=application/zip",
            lab.service().httpsBase() + "/api/log-report"};
}

// Accounts fill a store of 64 MiB with reports of 7 MiB (two each, a quarter of the store for every four), and
// more of them go on; each newcomer is an account with nothing stored that sends one report of 1 MiB.
const QStringList kSmallReportStore = {"--report-disk-quota-bytes", QString::number(64 * 1024 * 1024),
                                       "--report-limit-bytes", QString::number(8 * 1024 * 1024)};

NewcomerFigures reportsFillingTheStore(Lab& lab, ScriptedDevice& server, ScriptedDevice& client) {
    const QString large = reportFile(lab, "large.zip", 7LL * 1024 * 1024);
    const QString small = reportFile(lab, "small.zip", 1024 * 1024);
    const auto upload = [&](const QString& token, const QString& address, const QString& file) {
        return reportUpload(lab, token, address, file);
    };
    RunningAttack attack;
    for (int wave = 0; wave < 2; ++wave) {
        for (int i = 0; i < 8; ++i) {
            const QString token = lab.mint(QStringLiteral("filler-%1-%2@lab.test").arg(wave).arg(i));
            const QStringList once = QStringList{"-s", "-o", "/dev/null", "--max-time", "60"} +
                                     upload(token, QStringLiteral("127.0.40.%1").arg(wave * 8 + i + 1), large);
            attack.processes.push_back(std::make_unique<QProcess>());
            attack.processes.back()->start("/usr/bin/curl", once + QStringList{"--next"} + once);
        }
        // The first wave fills the store; the second goes on while the newcomers come.
        if (wave == 0) {
            for (auto& process : attack.processes) process->waitForFinished(60000);
        }
    }
    NewcomerFigures figures = bystanderAndNewcomer(lab, server, client, [&](int newcomer) {
        const QString token = lab.mint(QStringLiteral("report-newcomer-%1@lab.test").arg(newcomer));
        return curlStatus(upload(token, QStringLiteral("127.0.41.%1").arg(newcomer), small)) == 201;
    });
    for (auto& process : attack.processes) process->kill();
    for (auto& process : attack.processes) process->waitForFinished(5000);
    return figures;
}

// Four accounts, each from a /24 of its own, fill a store of 100 MiB with one report of 25 MiB each (their share);
// each newcomer is an account with nothing stored that sends a report of 200 KiB.
const QStringList kHundredMiBReportStore = {"--report-disk-quota-bytes", QString::number(100 * 1024 * 1024)};

NewcomerFigures fourAccountsFillTheStore(Lab& lab, ScriptedDevice& server, ScriptedDevice& client) {
    const QString large = reportFile(lab, "quarter.zip", 25LL * 1024 * 1024);
    const QString small = reportFile(lab, "small.zip", 200 * 1024);
    const auto upload = [&](const QString& email, const QString& address, const QString& file) {
        return curlStatus(reportUpload(lab, lab.mint(email), address, file));
    };
    for (int i = 0; i < 4; ++i) {
        upload(QStringLiteral("filler-%1@lab.test").arg(i), QStringLiteral("127.0.%1.1").arg(70 + i), large);
    }
    return bystanderAndNewcomer(lab, server, client, [&](int newcomer) {
        return upload(QStringLiteral("store-newcomer-%1@lab.test").arg(newcomer),
                      QStringLiteral("127.0.80.%1").arg(newcomer), small) == 201;
    });
}

// Slow heads from seven /24s (each in a /16 of its own) hold all but the kept slice of a service of 1024 connections;
// each newcomer is an office behind one address that keeps eight connections alive and asks on each twice, served
// when all sixteen are answered.
const QStringList kThousandConnections = {"--max-connections", "1024"};

NewcomerFigures headsHalfSentAndAnOffice(Lab& lab, ScriptedDevice& server, ScriptedDevice& client) {
    QStringList sources;
    for (int network = 0; network < 7; ++network) sources << QStringLiteral("127.%1.0.1").arg(70 + network);
    RunningAttack attack = slowHeadsFrom(lab, sources);
    waitForAttackInPlace(lab);
    const QString script = QStringLiteral(
        "import socket, ssl, sys\n"
        "context = ssl.create_default_context(cafile=sys.argv[1])\n"
        "held, served = [], 0\n"
        "def ask(s):\n"
        "    s.sendall(b'GET /echo HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
        "    return s.recv(4096).startswith(b'HTTP/1.1 200')\n"
        "for _ in range(8):\n"
        "    try:\n"
        "        raw = socket.create_connection(('127.0.0.1', int(sys.argv[2])), timeout=5, "
        "source_address=(sys.argv[3], 0))\n"
        "        s = context.wrap_socket(raw, server_hostname='127.0.0.1')\n"
        "        served += ask(s)\n"
        "        held.append(s)\n"
        "    except OSError:\n"
        "        pass\n"
        "for s in held:\n"
        "    try:\n"
        "        served += ask(s)\n"
        "    except OSError:\n"
        "        pass\n"
        "print(served)\n");
    NewcomerFigures figures = bystanderAndNewcomer(lab, server, client, [&](int newcomer) {
        QString output;
        runProgram("/usr/bin/python3",
                   {"-c", script, lab.certificates().caPath(), QString::number(lab.service().httpsPort()),
                    QStringLiteral("127.61.%1.1").arg(newcomer)},
                   60000, &output);
        return output.trimmed() == "16";
    });
    for (auto& process : attack.processes) process->kill();
    for (auto& process : attack.processes) process->waitForFinished(5000);
    return figures;
}

// Five accounts on five /24s (each in a /16 of its own) declare reports of 44 MiB (together all but 4 MiB of the large
// bodies' room at the defaults) and send them at about 560 KB/s, above the due rate, closing each after 5 s and
// starting again; each newcomer is an account with nothing stored that sends a report of 5 MiB.
NewcomerFigures uploadsAtTheDueRate(Lab& lab, ScriptedDevice& server, ScriptedDevice& client) {
    const QString script = QStringLiteral(
        "import socket, ssl, sys, time\n"
        "context = ssl.create_default_context(cafile=sys.argv[1])\n"
        "port, source, token = int(sys.argv[2]), sys.argv[3], sys.argv[4]\n"
        "while True:\n"
        "    try:\n"
        "        raw = socket.create_connection(('127.0.0.1', port), timeout=5, source_address=(source, 0))\n"
        "        s = context.wrap_socket(raw, server_hostname='127.0.0.1')\n"
        "        s.sendall(b'POST /api/log-report HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nCookie: auth_token=' +\n"
        "                  token.encode() + b'\\r\\nContent-Type: multipart/form-data; boundary=b\\r\\n'\n"
        "                  b'Content-Length: %d\\r\\n\\r\\n--b' % (44 * 1024 * 1024))\n"
        "        for _ in range(5):\n"
        "            s.sendall(b'x' * 560000)\n"
        "            time.sleep(1)\n"
        "        s.close()\n"
        "    except OSError:\n"
        "        time.sleep(1)\n");
    RunningAttack attack;
    for (int i = 0; i < 5; ++i) {
        attack.processes.push_back(std::make_unique<QProcess>());
        attack.processes.back()->start(
            "/usr/bin/python3",
            {"-c", script, lab.certificates().caPath(), QString::number(lab.service().httpsPort()),
             QStringLiteral("127.%1.0.1").arg(90 + i), lab.mint(QStringLiteral("due-rate-%1@lab.test").arg(i))});
    }
    QTest::qWait(3000);  // the uploads are under way
    const QString five = reportFile(lab, "five.zip", 5 * 1024 * 1024);
    NewcomerFigures figures = bystanderAndNewcomer(lab, server, client, [&](int newcomer) {
        return curlStatus(reportUpload(lab, lab.mint(QStringLiteral("large-newcomer-%1@lab.test").arg(newcomer)),
                                       QStringLiteral("127.0.%1.1").arg(100 + newcomer), five)) == 201;
    });
    for (auto& process : attack.processes) process->kill();
    for (auto& process : attack.processes) process->waitForFinished(5000);
    return figures;
}

// 120 addresses of one /24 send a batch of padded events each under accounts of their own, twice the database's
// size, while a heavy user elsewhere sends as much at each try, ten times in all; the share is that of the heavy
// user's events the database keeps.
const QStringList kSmallAnalyticsStore = {"--analytics-tokens",
                                          kAnalyticsToken,
                                          "--analytics-max-bytes",
                                          QString::number(4 * 1024 * 1024),
                                          "--analytics-requests-per-minute",
                                          "1000"};

NewcomerFigures spreadAnalytics(Lab& lab, ScriptedDevice& server, ScriptedDevice& client) {
    const auto batch = [&](const QString& name, const QString& distinctId, int events) {
        QJsonArray array;
        for (int e = 0; e < events; ++e) {
            array.append(
                QJsonObject{{"event", "e"},
                            {"properties", QJsonObject{{"token", kAnalyticsToken},
                                                       {"$insert_id", QStringLiteral("%1-%2").arg(name).arg(e)},
                                                       {"distinct_id", distinctId},
                                                       {"padding", QString(600, 'p')}}}});
        }
        QFile file(lab.scratchPath() + "/" + name);
        file.open(QIODevice::WriteOnly);
        file.write("data=" + QUrl::toPercentEncoding(QJsonDocument(array).toJson(QJsonDocument::Compact).toBase64()));
        return file.fileName();
    };
    const auto track = [&](const QString& address, const QString& body) {
        return QStringList{"--cacert", lab.certificates().caPath(),         "--interface", address, "--data-binary",
                           "@" + body, lab.service().httpsBase() + "/track"};
    };
    RunningAttack attack;
    for (int i = 0; i < 120; ++i) {
        const QString sender = QStringLiteral("spread-%1").arg(i);
        attack.processes.push_back(std::make_unique<QProcess>());
        attack.processes.back()->start("/usr/bin/curl",
                                       QStringList{"-s", "-o", "/dev/null", "--max-time", "60"} +
                                           track(QStringLiteral("127.0.50.%1").arg(i + 1), batch(sender, sender, 50)));
    }
    int heavySent = 0;
    NewcomerFigures figures = bystanderAndNewcomer(lab, server, client, [&](int newcomer) {
        const bool taken =
            curlStatus(track("127.0.51.1", batch(QStringLiteral("heavy-%1").arg(newcomer), "heavy", 50))) == 200;
        heavySent += taken ? 50 : 0;
        return taken;
    });
    for (auto& process : attack.processes) process->waitForFinished(60000);
    // A last event from elsewhere arrives once the writer stored what came before it.
    curlStatus(track("127.0.52.1", batch("marker", "marker", 1)));
    const QString database = AnalyticsIngestion::databasePath(lab.scratchPath() + "/state");
    const auto count = [&](const QString& distinctId) {
        qint64 rows = 0;
        {
            QSqlDatabase connection = QSqlDatabase::addDatabase("QSQLITE", "bench-analytics");
            connection.setDatabaseName(database);
            if (connection.open()) {
                QSqlQuery query(connection);
                query.prepare("SELECT COUNT(*) FROM analytics_unverified_events WHERE distinct_id = ?");
                query.addBindValue(distinctId);
                if (query.exec() && query.next()) rows = query.value(0).toLongLong();
            }
        }
        QSqlDatabase::removeDatabase("bench-analytics");
        return rows;
    };
    // -1 when the writes could not be waited for.
    const bool written = QTest::qWaitFor([&] { return count("marker") > 0; }, 15000);
    figures.newcomerShare = written ? static_cast<double>(count("heavy")) / std::max(1, heavySent) : -1;
    return figures;
}

// The attack against this build's service and, when one is named, the reference build's, each on a fresh state:
// the bystander's round trip and the newcomer's share under <build>_* counters ("after" this build, "before" the
// reference).
void againstEachBuild(benchmark::State& state, const QStringList& arguments,
                      const std::function<NewcomerFigures(Lab&, ScriptedDevice&, ScriptedDevice&)>& attack) {
    for (auto _ : state) {
        for (const auto& [build, program] : buildsToMeasure(QStringLiteral(QUILLMERE_SERVICE_PATH))) {
            Lab lab(program);
            if (!lab.start(arguments)) {
                state.SkipWithError("the service did not start");
                return;
            }
            auto [server, client] = lab.bystanders();
            const NewcomerFigures figures = attack(lab, *server, *client);
            state.counters[build + "_bystander_p50_ms"] = percentile(figures.roundTrips, 0.5);
            state.counters[build + "_bystander_p99_ms"] = percentile(figures.roundTrips, 0.99);
            state.counters[build + "_newcomer_share"] = figures.newcomerShare;
            state.counters[build + "_descriptors"] = figures.descriptors;
            state.counters[build + "_rss_MiB"] = figures.rssMiB;
        }
    }
}

void BM_SignUpsFromOneNetwork(benchmark::State& state) { againstEachBuild(state, {}, signUpsFromOneNetwork); }
BENCHMARK(BM_SignUpsFromOneNetwork)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ReportsFillingTheStore(benchmark::State& state) {
    againstEachBuild(state, kSmallReportStore, reportsFillingTheStore);
}
BENCHMARK(BM_ReportsFillingTheStore)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FourAccountsFillTheStore(benchmark::State& state) {
    againstEachBuild(state, kHundredMiBReportStore, fourAccountsFillTheStore);
}
BENCHMARK(BM_FourAccountsFillTheStore)->Iterations(1)->Unit(benchmark::kSecond);

void BM_HeadsHalfSentAndAnOffice(benchmark::State& state) {
    againstEachBuild(state, kThousandConnections, headsHalfSentAndAnOffice);
}
BENCHMARK(BM_HeadsHalfSentAndAnOffice)->Iterations(1)->Unit(benchmark::kSecond);

void BM_UploadsAtTheDueRate(benchmark::State& state) { againstEachBuild(state, {}, uploadsAtTheDueRate); }
BENCHMARK(BM_UploadsAtTheDueRate)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SpreadAnalytics(benchmark::State& state) { againstEachBuild(state, kSmallAnalyticsStore, spreadAnalytics); }
BENCHMARK(BM_SpreadAnalytics)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksWithReferenceService(argc, argv); }
