// Callers that send slowly on purpose: request heads a line at a time, connections from many networks
// at once, report bodies that trickle in or hold the bytes of all uploads. Each must leave room for
// others. The tests run in a network namespace of their own, whose loopback /8 gives each caller an
// address and a /24 of its own.

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSslSocket>
#include <QTest>
#include <cstdlib>

#include "DevServiceFixture.h"
#include "NetworkNamespaceFixture.h"
#include "ProcessIsolation.h"

using namespace DevServiceTest;

namespace {

// What came back on a connection, and whether the service closed it.
struct Answer {
    QByteArray text;
    bool closed = false;
    int status() const { return text.startsWith("HTTP/1.1 ") ? text.mid(9, 3).toInt() : 0; }
};

// A TLS connection from a source address of the test, recording what comes back.
struct Caller {
    std::unique_ptr<QSslSocket> socket = std::make_unique<QSslSocket>();
    Answer answer;
    bool failed = false;  // refused, or its handshake did not finish

    Caller(const QString& source, quint16 port, const QSslConfiguration& tls, const QString& service = "127.0.0.1") {
        QSslSocket& s = *socket;
        s.setSslConfiguration(tls);
        QObject::connect(&s, &QSslSocket::disconnected, [this] { answer.closed = true; });
        QObject::connect(&s, &QSslSocket::errorOccurred, [this] { failed = !socket->isEncrypted(); });
        QObject::connect(&s, &QSslSocket::readyRead, [this] { answer.text += socket->readAll(); });
        if (!s.bind(QHostAddress(source))) {
            failed = true;
            return;
        }
        s.connectToHostEncrypted(service, port, "127.0.0.1");
    }
    bool settled() const { return failed || answer.closed || socket->isEncrypted(); }
    bool send(const QByteArray& bytes) {
        socket->write(bytes);
        return QTest::qWaitFor([&] { return socket->bytesToWrite() == 0 || answer.closed; }, 10000);
    }
    bool answered(int withinMs = 10000) const {
        return QTest::qWaitFor([&] { return answer.status() != 0 || answer.closed; }, withinMs);
    }
};

std::unique_ptr<Caller> connectedFrom(const QString& source, quint16 port, const QSslConfiguration& tls) {
    auto caller = std::make_unique<Caller>(source, port, tls);
    (void)QTest::qWaitFor([&] { return caller->settled(); }, 10000);
    return caller;
}

class DevServiceSlowCallersTest : public DevServiceFixture {
protected:
    static void SetUpTestSuite() { problem() = isolate(); }
    static std::string& problem() {
        static std::string why;
        return why;
    }
    static std::string isolate() {
        std::string why = QuillmereTest::isolateTunnelProcesses();
        if (!why.empty()) return why;
        if (std::system("ip link set lo up") != 0) return "loopback did not come up";
        // IPv6 callers take any address of their /64, as a subscriber's devices would.
        if (std::system("sysctl -q -w net.ipv6.ip_nonlocal_bind=1") != 0) return "cannot bind addresses freely";
        if (std::system("ip -6 route add local fd58::/32 dev lo") != 0) return "cannot make fd58::/32 local";
        return {};
    }
    void SetUp() override {
        if (!problem().empty()) {
            if (QuillmereTest::underCi()) FAIL() << problem();
            GTEST_SKIP() << problem();
        }
        DevServiceFixture::SetUp();
    }

    std::unique_ptr<Caller> callFrom(const QString& source) {
        return connectedFrom(source, service_->httpsPort(), certificates_->clientConfiguration());
    }
};

// ---- Request heads ----

class DevServiceSlowHeadsTest : public DevServiceSlowCallersTest {
protected:
    static constexpr int kRequestMs = 1500;
    QStringList serviceArguments() const override { return {"--request-ms", QString::number(kRequestMs)}; }
};

TEST_F(DevServiceSlowHeadsTest, AHeadSentALineAtATimeIsCutAtItsDeadline) {
    auto slow = callFrom("127.1.0.1");
    ASSERT_TRUE(slow->socket->isEncrypted());
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(slow->send("GET /echo HTTP/1.1\r\n"));
    // Each line would restart a timer of quiet time; the head's deadline runs on.
    for (int line = 0; line < 30 && !slow->answer.closed; ++line) {
        slow->send(QByteArrayLiteral("X-Line: ") + QByteArray::number(line) + "\r\n");
        QTest::qWait(200);
    }
    EXPECT_TRUE(slow->answer.closed) << "held for " << clock.elapsed() << " ms";
    EXPECT_EQ(slow->answer.status(), 408) << slow->answer.text.toStdString();

    // A connection that never begins a request is closed without an answer.
    auto silent = callFrom("127.1.0.2");
    ASSERT_TRUE(silent->socket->isEncrypted());
    EXPECT_TRUE(QTest::qWaitFor([&] { return silent->answer.closed; }, kRequestMs * 4));
    EXPECT_TRUE(silent->answer.text.isEmpty()) << silent->answer.text.toStdString();

    // The time counts from a request's first byte, not from the connection's start: a client that keeps its
    // connection past it between two requests has both answered.
    auto keptAlive = callFrom("127.1.0.3");
    ASSERT_TRUE(keptAlive->send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return keptAlive->answer.text.contains("127.1.0.3"); }, 5000));
    QTest::qWait(kRequestMs + 500);
    keptAlive->answer.text.clear();
    ASSERT_TRUE(keptAlive->send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return keptAlive->answer.text.contains("127.1.0.3"); }, 5000))
        << keptAlive->answer.text.toStdString();
}

// ---- Connections of the whole service ----

class DevServiceConnectionCapTest : public DevServiceSlowCallersTest {
protected:
    static constexpr int kPerAddress = 8;
    static constexpr int kPerNetwork = 16;
    QStringList serviceArguments() const override {
        return {"--connections-per-address", QString::number(kPerAddress), "--connections-per-network",
                QString::number(kPerNetwork)};
    }
    // A descriptor limit as small as a shell's, its hard limit above it.
    static constexpr quint64 kSoftDescriptors = 128;
    static constexpr quint64 kHardDescriptors = 256;

    QByteArray limitsOfService() const {
        QFile limits(QStringLiteral("/proc/%1/limits").arg(service_->pid()));
        if (!limits.open(QIODevice::ReadOnly)) return {};
        for (const QByteArray& line : limits.readAll().split('\n')) {
            if (line.startsWith("Max open files")) return line.simplified();
        }
        return {};
    }
};

TEST_F(DevServiceConnectionCapTest, SlowHeadsFromManyNetworksLeaveANewcomerItsWayIn) {
    service_->stop();
    service_->setDescriptorLimit(kSoftDescriptors, kHardDescriptors);
    QString error;
    ASSERT_TRUE(service_->start(*certificates_, error)) << error.toStdString();
    EXPECT_EQ(limitsOfService().toStdString(), "Max open files 256 256 files") << "the service raised its soft limit";

    // Twenty networks, two addresses each, every address as many connections as it may hold: more than the
    // service has descriptors. Each sends the first line of a head and no more.
    std::vector<std::unique_ptr<Caller>> held;
    for (int network = 1; network <= 20; ++network) {
        for (int host = 1; host <= 2; ++host) {
            for (int i = 0; i < kPerAddress; ++i) {
                held.push_back(std::make_unique<Caller>(QStringLiteral("127.2.%1.%2").arg(network).arg(host),
                                                        service_->httpsPort(), certificates_->clientConfiguration()));
            }
        }
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::all_of(held.begin(), held.end(), [](const auto& caller) { return caller->settled(); }); },
        30000));
    int open = 0;
    for (const auto& caller : held) {
        if (!caller->socket->isEncrypted() || caller->answer.closed) continue;
        caller->send("GET /echo HTTP/1.1\r\n");
        ++open;
    }
    EXPECT_LT(open, static_cast<int>(kHardDescriptors) / 2);

    auto newcomer = callFrom("127.3.0.1");
    ASSERT_TRUE(newcomer->socket->isEncrypted()) << newcomer->socket->errorString().toStdString();
    ASSERT_TRUE(newcomer->send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return newcomer->answer.text.contains("127.3.0.1"); }, 5000))
        << newcomer->answer.text.toStdString();
    EXPECT_TRUE(callFrom("127.2.1.3")->failed) << "the networks that hold their share get no more";
}

// Connections kept alive between requests from seven networks take all but the kept slice, fresh networks one
// connection each the rest: a bystander's second connection and every newcomer still get in, in place of the
// idlest connections of the networks that hold the most.
TEST_F(DevServiceConnectionCapTest, ConnectionsKeptAliveBetweenRequestsLeaveNewcomersTheirWayIn) {
    service_->stop();
    service_->setDescriptorLimit(kSoftDescriptors, kHardDescriptors);  // a cap of 128 connections, 16 kept
    QString error;
    ASSERT_TRUE(service_->start(*certificates_, error)) << error.toStdString();
    const auto echoed = [](Caller& caller, const QString& source) {
        caller.answer.text.clear();
        return caller.socket->isEncrypted() && !caller.answer.closed &&
               caller.send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
               QTest::qWaitFor([&] { return caller.answer.text.contains(source.toUtf8()) || caller.answer.closed; },
                               5000) &&
               caller.answer.text.contains(source.toUtf8());
    };
    auto bystander = callFrom("127.50.1.1");
    ASSERT_TRUE(echoed(*bystander, "127.50.1.1"));

    std::vector<std::pair<QString, std::unique_ptr<Caller>>> held;
    const auto connectAll = [&](const QStringList& sources, int each) {
        for (const QString& source : sources) {
            for (int i = 0; i < each; ++i) {
                held.emplace_back(source, std::make_unique<Caller>(source, service_->httpsPort(),
                                                                   certificates_->clientConfiguration()));
            }
        }
        (void)QTest::qWaitFor(
            [&] { return std::all_of(held.begin(), held.end(), [](const auto& c) { return c.second->settled(); }); },
            30000);
    };
    QStringList keptAlive;
    for (int network = 20; network < 27; ++network) {
        keptAlive << QStringLiteral("127.%1.1.1").arg(network) << QStringLiteral("127.%1.1.2").arg(network);
    }
    connectAll(keptAlive, kPerAddress);
    int alive = 0;
    for (auto& [source, caller] : held) alive += echoed(*caller, source) ? 1 : 0;
    EXPECT_EQ(alive, 128 - 16 - 1) << "all but the kept slice and the bystander's, each between two requests";
    QStringList fresh;
    for (int network = 30; network < 46; ++network) fresh << QStringLiteral("127.%1.1.1").arg(network);
    connectAll(fresh, 1);

    int newcomers = 0;
    for (int network = 60; network < 68; ++network) {
        const QString source = QStringLiteral("127.%1.1.1").arg(network);
        newcomers += echoed(*callFrom(source), source) ? 1 : 0;
    }
    EXPECT_EQ(newcomers, 8);
    EXPECT_TRUE(echoed(*callFrom("127.50.1.2"), "127.50.1.2")) << "a second connection of the bystander's network";
    EXPECT_TRUE(echoed(*bystander, "127.50.1.1")) << "the bystander's own connection, one of few, stays";
    const int descriptors = QDir(QStringLiteral("/proc/%1/fd").arg(service_->pid()))
                                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                                .size();
    EXPECT_LT(descriptors, static_cast<int>(kHardDescriptors));
    std::printf("newcomers %d of 8, service descriptors %d, resident %lld KiB\n", newcomers, descriptors,
                static_cast<long long>(service_->residentKiB()));
}

// Seven networks hold every connection they may with a request head half sent and no more: after a second those
// are as good as idle, so an office's connections beyond its first few take their room instead of being refused.
TEST_F(DevServiceConnectionCapTest, HeadsLeftHalfSentMakeRoomForAnOfficesConnections) {
    service_->stop();
    service_->setDescriptorLimit(kSoftDescriptors, kHardDescriptors);  // a cap of 128 connections, 16 kept
    QString error;
    ASSERT_TRUE(service_->start(*certificates_, error)) << error.toStdString();
    std::vector<std::unique_ptr<Caller>> held;
    for (int network = 20; network < 27; ++network) {
        for (int host = 1; host <= 2; ++host) {
            for (int i = 0; i < kPerAddress; ++i) {
                held.push_back(std::make_unique<Caller>(QStringLiteral("127.%1.1.%2").arg(network).arg(host),
                                                        service_->httpsPort(), certificates_->clientConfiguration()));
            }
        }
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::all_of(held.begin(), held.end(), [](const auto& caller) { return caller->settled(); }); },
        30000));
    int halfSent = 0;
    for (const auto& caller : held) {
        if (caller->socket->isEncrypted() && !caller->answer.closed && caller->send("GET /echo HTTP/1.1\r\n")) {
            ++halfSent;
        }
    }
    EXPECT_EQ(halfSent, 7 * kPerNetwork);
    // Each head counts as idle a second after it began, on its own connection's clock: the office comes once all
    // still open do, or it may find room in its own idle connections while only a few heads are.
    const auto headsOpen = [&] {
        return std::count_if(held.begin(), held.end(), [](const auto& caller) { return !caller->answer.closed; });
    };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return http_.get(control("/control/connections")).json().value("idle").toInt() >= headsOpen(); }, 10000));

    // The office's connections, each echoed; those beyond its few find room in the half heads.
    std::vector<std::unique_ptr<Caller>> office;
    const auto officeConnects = [&] {
        auto caller = callFrom("127.50.1.1");
        if (!caller->socket->isEncrypted() || caller->answer.closed ||
            !caller->send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") ||
            !QTest::qWaitFor([&] { return caller->answer.text.contains("127.50.1.1") || caller->answer.closed; },
                             5000) ||
            caller->answer.closed) {
            return false;
        }
        office.push_back(std::move(caller));
        return true;
    };
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(QTest::qWaitFor(officeConnects, 5000)) << "office connection " << i;
    const auto open = std::count_if(office.begin(), office.end(), [](const auto& c) { return !c->answer.closed; });
    EXPECT_EQ(open, 6) << "the office lost connections to make room";
}

class DevServiceIpv6ConnectionCapTest : public DevServiceConnectionCapTest {
protected:
    QStringList serviceArguments() const override {
        return DevServiceConnectionCapTest::serviceArguments() + QStringList{"--https-address", "fd58:0:0:ff::1"};
    }
};

TEST_F(DevServiceIpv6ConnectionCapTest, TheSlash64sOfOneSlash56ShareItsNetworksShare) {
    std::vector<std::unique_ptr<Caller>> held;
    const auto connectFrom = [&](const QString& source) {
        held.push_back(std::make_unique<Caller>(source, service_->httpsPort(), certificates_->clientConfiguration(),
                                                "fd58:0:0:ff::1"));
        (void)QTest::qWaitFor([&] { return held.back()->settled(); }, 10000);
        return !held.back()->failed && held.back()->socket->isEncrypted();
    };
    for (const char* subscriber : {"fd58:0:0:100::", "fd58:0:0:101::"}) {
        for (int i = 1; i <= kPerAddress; ++i) {
            ASSERT_TRUE(connectFrom(subscriber + QString::number(i, 16))) << subscriber << i;
        }
    }
    EXPECT_FALSE(connectFrom("fd58:0:0:102::1")) << "a fresh /64 of a /56 that holds its share";
    EXPECT_TRUE(connectFrom("fd58:0:0:200::1")) << "another /56 connects";
}

// ---- Log report bodies ----

// A report form around a file's bytes.
QByteArray reportForm(const QByteArray& file) {
    return "--b\r\nContent-Disposition: form-data; name=\"trigger_type\"\r\n\r\nuser_report\r\n--b\r\n"
           "Content-Disposition: form-data; name=\"file\"; filename=\"r.zip\"\r\n"
           "Content-Type: application/zip\r\n\r\n" +
           file + "\r\n--b--\r\n";
}

class DevServiceSlowUploadsTest : public DevServiceSlowCallersTest {
protected:
    static constexpr qint64 kMiB = 1024 * 1024;
    static constexpr qint64 kInFlight = 8 * kMiB;
    // With the form's room, a network's share is just above one largest report.
    static constexpr qint64 kReportLimit = kMiB;
    QStringList serviceArguments() const override {
        return {"--uploads-in-flight-bytes", QString::number(kInFlight), "--report-limit-bytes",
                QString::number(kReportLimit)};
    }

    // An upload's head and its first bytes from an account of its own; returned once the service took its
    // head (its body file opened) or answered it.
    std::unique_ptr<Caller> startUpload(const QString& source, qint64 length, const QByteArray& firstBytes) {
        const QString token = mint(QStringLiteral("%1-%2@lab.test").arg(source).arg(++accounts_)).token;
        auto upload = callFrom(source);
        if (!upload->socket->isEncrypted()) return upload;
        // An upload cut to make room for this one ends its file as this one's starts.
        const int before = uploadsArriving() + *answered_;
        QObject::connect(upload->socket.get(), &QSslSocket::readyRead, [answered = answered_, first = true]() mutable {
            if (std::exchange(first, false)) ++*answered;
        });
        upload->send("POST /api/log-report HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: auth_token=" + token.toLatin1() +
                     "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                     QByteArray::number(length) + "\r\n\r\n" + firstBytes);
        (void)QTest::qWaitFor([&] { return uploadsArriving() + *answered_ > before || upload->answer.status() != 0; },
                              10000);
        return upload;
    }
    // Report bodies the service is writing to files as they arrive.
    int uploadsArriving() const {
        const QByteArray incoming = scratch_.filePath("state/reports/incoming").toUtf8();
        const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(service_->pid()));
        int count = 0;
        for (const QString& name : descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            char target[4096];
            const ssize_t length = ::readlink(descriptors.filePath(name).toUtf8().constData(), target, sizeof target);
            if (length > 0 && QByteArray(target, length).startsWith(incoming)) ++count;
        }
        return count;
    }
    // A real user's report, sent whole from a network of its own; its status.
    int reportFromBystander() {
        const QByteArray body = reportForm(QByteArray(900 * 1024, 'r'));
        auto upload = startUpload("127.9.0.1", body.size(), body);
        if (!upload->answered()) return 0;
        bystanderAnswer_ = upload->answer.text;
        return upload->answer.status();
    }
    int accounts_ = 0;
    std::shared_ptr<int> answered_ = std::make_shared<int>(0);  // uploads the service answered
    QByteArray bystanderAnswer_;
};

TEST_F(DevServiceSlowUploadsTest, TheSlowUploadsOfAFewNetworksLeaveRoomForAnotherReport) {
    // Three networks, two addresses each, two accounts on each address: every upload declares a largest
    // report and sends a few bytes of it.
    std::vector<std::unique_ptr<Caller>> uploads;
    const qint64 largest = kReportLimit + 64 * 1024;
    for (int network = 1; network <= 3; ++network) {
        for (int host = 1; host <= 2; ++host) {
            for (int account = 0; account < 2; ++account) {
                uploads.push_back(startUpload(QStringLiteral("127.4%1.0.%2").arg(network).arg(host), largest, "--b"));
            }
        }
    }
    int held = 0;
    for (const auto& upload : uploads) {
        if (upload->answer.status() == 0) {
            ++held;
        } else {
            EXPECT_EQ(upload->answer.status(), 503);
            EXPECT_TRUE(upload->answer.text.contains("too many reports arriving at once"))
                << upload->answer.text.toStdString();
        }
    }
    EXPECT_EQ(held, 3) << "one largest report under way per network";
    EXPECT_EQ(reportFromBystander(), 201) << bystanderAnswer_.toStdString();
}

TEST_F(DevServiceSlowUploadsTest, NetworksWithUploadsUnderWayLeaveTheLastSliceToOthers) {
    // Eight networks start one half-size upload each, then a second one from another address.
    std::vector<std::unique_ptr<Caller>> uploads;
    for (int host = 1; host <= 2; ++host) {
        for (int network = 1; network <= 8; ++network) {
            uploads.push_back(startUpload(QStringLiteral("127.5%1.0.%2").arg(network).arg(host), kMiB / 2, "--b"));
        }
    }
    EXPECT_EQ(reportFromBystander(), 201) << bystanderAnswer_.toStdString();
}

class DevServiceLaggingUploadsTest : public DevServiceSlowUploadsTest {
protected:
    static constexpr qint64 kDueBytesPerSecond = 256 * 1024;
    QStringList serviceArguments() const override {
        return DevServiceSlowUploadsTest::serviceArguments() +
               QStringList{"--upload-due-bytes-per-second", QString::number(kDueBytesPerSecond)};
    }
};

TEST_F(DevServiceLaggingUploadsTest, UploadsFarBehindTheirDueRateAreCutForNewOnesAndSmallReportsKeepTheirSlice) {
    // Networks one after another each start a largest report and send next to nothing of it: more than the
    // bytes under way hold. Each new one gets in, in place of the one furthest behind.
    std::vector<std::unique_ptr<Caller>> uploads;
    const qint64 largest = kReportLimit + 64 * 1024;
    int admitted = 0;
    for (int network = 1; network <= 9; ++network) {
        uploads.push_back(startUpload(QStringLiteral("127.6%1.0.1").arg(network), largest, "--b"));
        admitted += uploads.back()->answer.status() == 0 ? 1 : 0;
    }
    EXPECT_EQ(admitted, 9);
    ASSERT_TRUE(uploads.front()->answered());
    EXPECT_EQ(uploads.front()->answer.status(), 408);
    EXPECT_TRUE(uploads.front()->answer.text.contains("upload too slow")) << uploads.front()->answer.text.toStdString();
    EXPECT_EQ(reportFromBystander(), 201) << bystanderAnswer_.toStdString();
}

class DevServiceUploadRateTest : public DevServiceSlowUploadsTest {
protected:
    static constexpr int kWindowMs = 1000;
    static constexpr int kDeadlineMs = 6000;
    QStringList serviceArguments() const override {
        return DevServiceSlowUploadsTest::serviceArguments() +
               QStringList{"--upload-min-bytes-per-second", QString::number(32 * 1024), "--upload-rate-window-ms",
                           QString::number(kWindowMs),      "--upload-deadline-ms",     QString::number(kDeadlineMs)};
    }
};

TEST_F(DevServiceUploadRateTest, TricklingAndOverlongUploadsAreCutAndTheirBytesFreed) {
    const QByteArray body = reportForm(QByteArray(kMiB - 1024, 'r'));
    // A byte now and then keeps any timer of quiet time from running out.
    auto trickling = startUpload("127.6.0.1", body.size(), body.left(1024));
    ASSERT_EQ(trickling->answer.status(), 0);
    for (int i = 0; i < 3 * kWindowMs / 200 && trickling->answer.status() == 0; ++i) {
        trickling->send(body.mid(1024 + i, 1));
        QTest::qWait(200);
    }
    ASSERT_TRUE(trickling->answered(kWindowMs));
    EXPECT_EQ(trickling->answer.status(), 408);
    EXPECT_TRUE(trickling->answer.text.contains("upload too slow")) << trickling->answer.text.toStdString();

    // Fast enough in every window, too slow for the whole body within its deadline.
    auto overlong = startUpload("127.6.0.2", body.size(), body.left(1024));
    ASSERT_EQ(overlong->answer.status(), 0);
    QElapsedTimer clock;
    clock.start();
    for (qint64 sent = 1024; sent < body.size() && overlong->answer.status() == 0; sent += 24 * 1024) {
        overlong->send(body.mid(sent, 24 * 1024));
        QTest::qWait(250);
    }
    ASSERT_TRUE(overlong->answered());
    EXPECT_EQ(overlong->answer.status(), 408);
    EXPECT_TRUE(overlong->answer.text.contains("upload not finished in time")) << overlong->answer.text.toStdString();
    EXPECT_LT(clock.elapsed(), 2 * kDeadlineMs);

    // Their bytes are free again, and nothing of theirs stays on the way.
    EXPECT_TRUE(QTest::qWaitFor([&] { return uploadsArriving() == 0; }, 5000));
    auto whole = startUpload("127.6.0.3", body.size(), body);
    ASSERT_TRUE(whole->answered());
    EXPECT_EQ(whole->answer.status(), 201) << whole->answer.text.toStdString();
}

}  // namespace
