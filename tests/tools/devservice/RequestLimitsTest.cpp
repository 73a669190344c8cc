// Request bodies above a route's limit are refused from their head or while they stream, before the
// service buffers them; the log-report limit applies only behind a valid cookie, report bodies go to
// disk as they arrive, and those under way together have a bound.

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QTest>

#include "DevServiceFixture.h"

using namespace DevServiceTest;

namespace {

struct RawAnswer {
    QByteArray text;      // what the service sent
    bool closed = false;  // and whether it closed the connection
    int status() const { return text.startsWith("HTTP/1.1 ") ? text.mid(9, 3).toInt() : 0; }
};

class DevServiceRequestLimitsTest : public DevServiceFixture {
protected:
    static constexpr qint64 kUploadsInFlight = 40LL * 1024 * 1024;
    QStringList serviceArguments() const override {
        return {"--uploads-in-flight-bytes", QString::number(kUploadsInFlight)};
    }
    // Bounds, not expectations: each wait ends as soon as what it waits for came, and a loaded machine may need
    // seconds for a handshake or an answer.
    static constexpr int kAnswerLimitMs = 60000;
    // Sends a head and then body pieces until the service answers; nothing more once it has. The answer and the
    // close are waited for.
    RawAnswer send(const QByteArray& head, const QByteArray& piece, int pieces) {
        QSslSocket socket;
        socket.setSslConfiguration(certificates_->clientConfiguration());
        socket.connectToHostEncrypted("127.0.0.1", service_->httpsPort());
        RawAnswer answer;
        if (!socket.waitForEncrypted(kAnswerLimitMs)) return answer;
        QObject::connect(&socket, &QSslSocket::disconnected, [&] { answer.closed = true; });
        QObject::connect(&socket, &QSslSocket::readyRead, [&] { answer.text += socket.readAll(); });
        socket.write(head);
        for (int i = 0; i < pieces && answer.text.isEmpty() && !answer.closed; ++i) {
            socket.write(piece);
            (void)QTest::qWaitFor([&] { return socket.bytesToWrite() == 0 || answer.closed; }, 2000);
        }
        (void)QTest::qWaitFor([&] { return !answer.text.isEmpty() || answer.closed; }, kAnswerLimitMs);
        (void)QTest::qWaitFor([&] { return answer.closed; }, kAnswerLimitMs);
        return answer;
    }
    // A connection that sent a head and part of a body, and what came back on it so far.
    struct OpenUpload {
        std::unique_ptr<QSslSocket> socket = std::make_unique<QSslSocket>();
        RawAnswer answer;
    };
    std::unique_ptr<OpenUpload> startUpload(const Account& account, qint64 length, const QByteArray& partOfBody,
                                            const QString& fromAddress = "127.0.0.1") {
        auto upload = std::make_unique<OpenUpload>();
        QSslSocket& socket = *upload->socket;
        socket.setSslConfiguration(certificates_->clientConfiguration());
        socket.bind(QHostAddress(fromAddress));
        socket.connectToHostEncrypted("127.0.0.1", service_->httpsPort());
        if (!socket.waitForEncrypted(kAnswerLimitMs)) return nullptr;
        RawAnswer* answer = &upload->answer;
        QObject::connect(&socket, &QSslSocket::disconnected, [answer] { answer->closed = true; });
        QObject::connect(&socket, &QSslSocket::readyRead, [answer, &socket] { answer->text += socket.readAll(); });
        socket.write(
            post("/api/log-report", "Cookie: auth_token=" + account.token.toLatin1() +
                                        "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                        QByteArray::number(length) + "\r\n") +
            partOfBody);
        (void)QTest::qWaitFor([&] { return socket.bytesToWrite() == 0; }, 30000);
        return upload;
    }
    // The bytes of report bodies the service holds in files while they arrive (files without a name
    // in the folder, where the file system allows it, are found among its open files).
    qint64 bytesArriving() const {
        const QByteArray incoming = scratch_.filePath("state/reports/incoming").toUtf8();
        const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(service_->pid()));
        qint64 total = 0;
        for (const QString& name : descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            const QByteArray path = descriptors.filePath(name).toUtf8();
            char target[4096];
            const ssize_t length = ::readlink(path.constData(), target, sizeof target);
            struct stat file {};
            if (length > 0 && QByteArray(target, length).startsWith(incoming) && ::stat(path.constData(), &file) == 0) {
                total += file.st_size;
            }
        }
        return total;
    }
    static bool answered(const OpenUpload& upload) {
        return QTest::qWaitFor([&] { return upload.answer.status() != 0; }, 10000);
    }
    QByteArray post(const QByteArray& path, const QByteArray& headers) const {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    }
};

struct LimitCase {
    const char* name;
    QByteArray path;
    QByteArray headers;  // besides Host
    QByteArray piece;    // body sent after the head, piece by piece
    int pieces;
    int status;
};

TEST_F(DevServiceRequestLimitsTest, RefusesOversizedBodiesBeforeBufferingThem) {
    const QString cookie = "auth_token=" + mint("reports@lab.test").token;
    const QByteArray chunk = "4000\r\n" + QByteArray(0x4000, 'x') + "\r\n";  // 16 KiB per chunk
    const std::vector<LimitCase> cases = {
        {"a declared 4 GiB body",
         "/auth/refresh",
         "Content-Type: application/json\r\nContent-Length: 4294967296\r\n",
         {},
         0,
         413},
        {"a declared length just above 64 KiB", "/login-form", "Content-Length: 65537\r\n", {}, 0, 413},
        {"a chunked body that grows past 64 KiB", "/auth/refresh", "Transfer-Encoding: chunked\r\n", chunk, 64, 413},
        {"a large log report without a valid cookie",
         "/api/log-report",
         "Cookie: auth_token=forged\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 1048576\r\n",
         {},
         0,
         401},
        {"a log report above its own limit",
         "/api/log-report",
         "Cookie: " + cookie.toLatin1() + "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
             QByteArray::number(100LL * 1024 * 1024) + "\r\n",
         {},
         0,
         413},
        {"a length and a chunked encoding at once",
         "/auth/refresh",
         "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
         {},
         0,
         400},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RawAnswer answer = send(post(c.path, c.headers), c.piece, c.pieces);
        EXPECT_EQ(answer.status(), c.status) << answer.text.left(200).toStdString();
        EXPECT_TRUE(answer.closed);
    }
    // An upgrade the service answered as plain HTTP leaves the connection guarded. Only heads are sent: body
    // bytes still arriving when the service closes make the close a reset, which can take its answers with it.
    const RawAnswer afterUpgrade =
        send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocketx\r\nConnection: Upgrade\r\n\r\n" +
                 post("/auth/refresh", "Content-Type: application/json\r\nContent-Length: 4294967296\r\n"),
             {}, 0);
    EXPECT_TRUE(afterUpgrade.text.contains("HTTP/1.1 413")) << afterUpgrade.text.left(300).toStdString();
    EXPECT_TRUE(afterUpgrade.closed);
    // A log report behind a valid cookie may pass 64 KiB; its own route answers it.
    const QByteArray large = QByteArray(128 * 1024, 'z');
    const RawAnswer allowed =
        send(post("/api/log-report", "Cookie: " + cookie.toLatin1() +
                                         "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                         QByteArray::number(large.size()) + "\r\n"),
             large, 1);
    EXPECT_EQ(allowed.status(), 400) << allowed.text.left(200).toStdString();  // not a multipart form
    // The service is still there for the next caller.
    EXPECT_EQ(https_->postJson(service_->httpsBase() + "/auth/refresh", {{"refresh_token", "nope"}}).status, 401);
}

TEST_F(DevServiceRequestLimitsTest, TakesOneLargeUploadPerAccountAndTwoPerAddressAtATime) {
    const Account first = mint("first-uploader@lab.test");
    const Account second = mint("second-uploader@lab.test");
    const Account third = mint("third-uploader@lab.test");
    constexpr qint64 kLength = 1024 * 1024;
    const QByteArray part(256 * 1024, 'p');

    auto running = startUpload(first, kLength, part);
    ASSERT_TRUE(running);
    auto sameAccount = startUpload(first, kLength, part);
    ASSERT_TRUE(sameAccount);
    ASSERT_TRUE(answered(*sameAccount));
    EXPECT_EQ(sameAccount->answer.status(), 429);

    auto sameAddress = startUpload(second, kLength, part);
    ASSERT_TRUE(sameAddress);
    auto thirdFromAddress = startUpload(third, kLength, part);
    ASSERT_TRUE(thirdFromAddress);
    ASSERT_TRUE(answered(*thirdFromAddress));
    EXPECT_EQ(thirdFromAddress->answer.status(), 429);

    // The uploads under way finish and are answered by their route; then the account may upload again.
    for (OpenUpload* upload : {running.get(), sameAddress.get()}) {
        upload->socket->write(QByteArray(kLength - part.size(), 'q'));
        ASSERT_TRUE(answered(*upload));
        EXPECT_EQ(upload->answer.status(), 400) << upload->answer.text.left(200).toStdString();  // not multipart
    }
    auto again = startUpload(first, 16, "0123456789abcdef");
    ASSERT_TRUE(again);
    ASSERT_TRUE(answered(*again));
    EXPECT_EQ(again->answer.status(), 400);
}

// A report form around a file's bytes, cut where the test wants to hold the upload open.
struct ReportForm {
    QByteArray head =
        "--b\r\nContent-Disposition: form-data; name=\"trigger_type\"\r\n\r\nuser_report\r\n--b\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"r.zip\"\r\n"
        "Content-Type: application/zip\r\n\r\n";
    QByteArray file;
    QByteArray tail = "\r\n--b--\r\n";
    QByteArray all() const { return head + file + tail; }
};

TEST_F(DevServiceRequestLimitsTest, StreamsReportBodiesToDiskAndBoundsThoseUnderWayTogether) {
    constexpr qint64 kFileBytes = 12LL * 1024 * 1024;
    std::vector<ReportForm> forms(3);
    for (size_t i = 0; i < forms.size(); ++i) {
        forms[i].file = QByteArray(kFileBytes, Qt::Uninitialized);
        char* bytes = forms[i].file.data();
        for (qsizetype j = 0; j < kFileBytes; ++j) bytes[j] = static_cast<char>(j * 7 + i + j / 65536);
    }
    const qint64 beforeKiB = service_->residentKiB();

    // Two uploads from two accounts and networks (each network takes one large body at a time), held open one byte
    // short of their end.
    std::vector<Account> accounts;
    std::vector<std::unique_ptr<OpenUpload>> open;
    for (int i = 0; i < 2; ++i) {
        accounts.push_back(mint(QStringLiteral("streamer-%1@lab.test").arg(i)));
        const QByteArray body = forms[i].all();
        open.push_back(
            startUpload(accounts.back(), body.size(), body.chopped(1), QStringLiteral("127.%1.0.2").arg(i + 2)));
        ASSERT_TRUE(open.back());
    }
    const qint64 sent = forms[0].all().size() + forms[1].all().size() - 2;
    EXPECT_TRUE(QTest::qWaitFor([&] { return bytesArriving() >= sent - 128 * 1024; }, 30000)) << bytesArriving();
    EXPECT_LT(service_->residentKiB() - beforeKiB, sent / 2 / 1024);
    for (const auto& upload : open) EXPECT_EQ(upload->answer.status(), 0);

    // A third from yet another account and address finds no room among the bytes under way.
    const Account third = mint("streamer-3@lab.test");
    const QByteArray thirdBody = forms[2].all();
    auto refused = startUpload(third, thirdBody.size(), thirdBody.left(1024), "127.4.0.2");
    ASSERT_TRUE(refused);
    ASSERT_TRUE(answered(*refused));
    EXPECT_EQ(refused->answer.status(), 503) << refused->answer.text.left(200).toStdString();

    // The held uploads end and are stored whole; their room is free again, and nothing stays on the way.
    for (size_t i = 0; i < open.size(); ++i) {
        open[i]->socket->write(forms[i].all().right(1));
        ASSERT_TRUE(answered(*open[i]));
        ASSERT_EQ(open[i]->answer.status(), 201) << open[i]->answer.text.left(300).toStdString();
        const QString id =
            QJsonDocument::fromJson(open[i]->answer.text.mid(open[i]->answer.text.indexOf("\r\n\r\n") + 4))
                .object()
                .value("id")
                .toString();
        QFile report(scratch_.filePath("state/reports/" + id + ".zip"));
        ASSERT_TRUE(report.open(QIODevice::ReadOnly)) << id.toStdString();
        EXPECT_TRUE(report.readAll() == forms[i].file);
    }
    auto again = startUpload(third, thirdBody.size(), thirdBody, "127.4.0.2");
    ASSERT_TRUE(again);
    ASSERT_TRUE(answered(*again));
    EXPECT_EQ(again->answer.status(), 201) << again->answer.text.left(300).toStdString();
    // The service lets an upload's file go once its answer is on the way, not before: a busy machine sees it a moment
    // after the answer.
    EXPECT_TRUE(QTest::qWaitFor([&] { return bytesArriving() == 0; }, 10000)) << bytesArriving();
}

}  // namespace
