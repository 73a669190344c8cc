// The feed source against our own service over TLS, with packages built by the package tool, and against small
// loopback servers that stay silent, stall or give one fixed answer.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "FixedAnswerServer.h"
#include "StallingUpdateServer.h"
#include "Update/UpdateFeedSource.h"
#include "UpdateFeedLab.h"
#include "UpdatePackageLab.h"

namespace {

const QString kFeedName = UpdateRelease::feedFileName(UpdateFeedLab::kChannel);
const QString kPackageName = UpdateFeedLab::kPackageName;

// What the callback of one fetch was given: the feed's bytes, or an empty feed and the reason.
struct FeedAnswer {
    QByteArray feed;
    QString error;
};

// One fetch, waited for; its answer never comes from inside the call.
FeedAnswer fetch(UpdateFeedSource& source, const QString& fileName) {
    std::optional<FeedAnswer> answer;
    source.fetchFeed(fileName, [&](const QByteArray& feed, const QString& error) { answer = FeedAnswer{feed, error}; });
    // No event loop has run since the call, so an answer here would mean the callback was called
    // from inside fetchFeed.
    EXPECT_FALSE(answer);
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 60000));
    // After 60 seconds without an answer the caller gets an ordinary failure to compare, and the
    // test goes on to report it.
    return answer.value_or(FeedAnswer{{}, "no answer"});
}

// One download, waited for: its failure, or an empty text when the package was stored and accepted.
QString download(UpdateFeedSource& source, const UpdateAsset& asset, const QString& path,
                 const UpdateFeedSource::Progress& progress = {}) {
    std::optional<QString> failure;
    source.downloadPackage(asset, path, progress, [&](const QString& error) { failure = error; });
    EXPECT_FALSE(failure);
    EXPECT_TRUE(QTest::qWaitFor([&] { return failure.has_value(); }, 60000));
    // An empty text means success here, so a missing answer must not look like one.
    return failure.value_or("no answer");
}

// Forwards each loopback connection to a port and cuts it after a number of bytes towards the reader, the way a
// link that keeps dropping would.
class CuttingProxy {
public:
    // The target is a port on this machine. cutAfter counts every byte sent to the reader, HTTP
    // headers included, and applies to each connection anew.
    CuttingProxy(quint16 target, qint64 cutAfter) : target_(target), cutAfter_(cutAfter) {
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* reader = server_.nextPendingConnection()) forward(reader);
        });
    }
    bool listen() { return server_.listen(QHostAddress::LocalHost); }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1/updates").arg(server_.serverPort()); }
    int connections() const { return connections_; }

private:
    void forward(QTcpSocket* reader) {
        ++connections_;
        // Being a child of the reader, the upstream socket goes when the reader is deleted on
        // disconnecting.
        auto* upstream = new QTcpSocket(reader);
        // Shared with the handler below, so the count outlives this call and belongs to this one
        // connection.
        auto sent = std::make_shared<qint64>(0);
        QObject::connect(reader, &QTcpSocket::readyRead, upstream,
                         [reader, upstream] { upstream->write(reader->readAll()); });
        QObject::connect(upstream, &QTcpSocket::readyRead, reader, [this, reader, upstream, sent] {
            // Reads no more than what is left of the allowance: with a limit of 1000 and 900
            // already sent, 100 bytes of a block of 300 are passed on and the rest is dropped.
            const QByteArray bytes = upstream->read(cutAfter_ - *sent);
            *sent += bytes.size();
            reader->write(bytes);
            if (*sent < cutAfter_) return;
            // The upstream side is dropped at once, but disconnectFromHost first sends what was
            // just written, so the reader does get its bytes up to the limit.
            upstream->abort();
            reader->disconnectFromHost();
        });
        QObject::connect(reader, &QTcpSocket::disconnected, reader, &QObject::deleteLater);
        // Connecting comes last, with the handlers in place. Request bytes that arrive before the
        // connection stands are buffered by the socket.
        upstream->connectToHost(QHostAddress::LocalHost, target_);
    }

    QTcpServer server_;
    quint16 target_;
    qint64 cutAfter_;
    int connections_ = 0;
};

// Building the package and starting the service is done once for the suite, so a test that adds
// files to the lab's folder has to remove them. The download folder is new for each test.
class UpdateFeedSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lab_ = new UpdateFeedLab;
        const QString error = lab_->start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }
    static void TearDownTestSuite() { delete lab_; }

    static QString feedBase() { return lab_->feedBase(); }
    static UpdateAsset listedAsset() { return lab_->listedAsset(); }
    // Lists every plain file in the download folder and not just the expected one, so a leftover
    // partial file shows up too.
    QStringList downloaded() const { return QDir(downloads_.path()).entryList(QDir::Files); }

    static inline UpdateFeedLab* lab_ = nullptr;
    QTemporaryDir downloads_;
};

TEST_F(UpdateFeedSourceTest, FetchesTheChannelsFeedAndDownloadsTheVerifiedPackageWithProgress) {
    UpdateFeedSource source{QUrl(feedBase())};
    QString error;
    const FeedAnswer answer = fetch(source, kFeedName);
    const auto assets = UpdateRelease::parseFeed(answer.feed, error);
    ASSERT_TRUE(assets) << error.toStdString() << answer.error.toStdString();
    // The feed lists 2.0.1, which is newer than the 2.0.0 given here, so there has to be a result.
    const auto newest = UpdateRelease::newestFullRelease(*assets, "2.0.0");
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->version, "2.0.1");

    const QString target = downloads_.filePath(kPackageName);
    std::vector<int> progress;
    const QString failure = download(source, *newest, target, [&](quint16 p) { progress.push_back(p); });
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    EXPECT_EQ(UpdatePackageLab::readFile(target), UpdatePackageLab::readFile(lab_->packagePath()));
    // An assertion and not an expectation, since back() below needs at least one element.
    ASSERT_FALSE(progress.empty());
    // Equal neighbours count as sorted, so a percentage may be reported twice but may not fall.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(downloaded(), QStringList{kPackageName});
}

TEST_F(UpdateFeedSourceTest, ADownloadCutOffGoesOnFromWhereItStopped) {
    const QByteArray package = UpdatePackageLab::readFile(lab_->packagePath());
    // Every connection carries a third of the package: only a download that resumes gets all of it.
    CuttingProxy proxy(lab_->plainPort(), package.size() / 3);
    ASSERT_TRUE(proxy.listen());
    UpdateFeedSource source{QUrl(proxy.base())};
    const QString target = downloads_.filePath(kPackageName);
    std::vector<int> progress;
    const QString failure = download(source, listedAsset(), target, [&](quint16 p) { progress.push_back(p); });
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    EXPECT_TRUE(UpdatePackageLab::readFile(target) == package);
    // Of a package of 3000 bytes each connection carries 1000, response headers included. Three
    // connections therefore bring less than the whole package, and a fourth is needed.
    EXPECT_GE(proxy.connections(), 4);
    // Progress has to go on from the earlier parts after a reconnect: starting again at 0 would
    // break the order.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(downloaded(), QStringList{kPackageName});
}

TEST_F(UpdateFeedSourceTest, RefusesAPackageThatIsNotTheOneListedAndLeavesNothing) {
    struct Case {
        const char* name;
        std::function<void(UpdateAsset&)> change;
        const char* reason;
    };
    // The served package stays the same and only the listing handed to the source changes. With
    // the size listed one byte short, for example, the unchanged package is one byte too long.
    const std::vector<Case> cases = {
        {"digest differs", [](UpdateAsset& a) { a.sha256 = QString(64, '0'); }, "does not match the SHA-256"},
        {"signed program of another version", [](UpdateAsset& a) { a.version = "2.0.2"; }, "version"},
        {"delta package", [](UpdateAsset& a) { a.type = "Delta"; }, "only full packages are accepted"},
        {"longer than listed", [](UpdateAsset& a) { a.size -= 1; }, "package is larger than the"},
        {"name with a slash", [](UpdateAsset& a) { a.fileName = "../" + a.fileName; }, "Refusing update file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew for each case, so the changes do not add up.
        UpdateAsset asset = listedAsset();
        c.change(asset);
        UpdateFeedSource source{QUrl(feedBase())};
        const QString target = downloads_.filePath(kPackageName);
        EXPECT_TRUE(download(source, asset, target).contains(QLatin1String(c.reason)));
        // Also keeps the cases apart, as they share one download folder.
        EXPECT_TRUE(downloaded().isEmpty());
    }
}

TEST_F(UpdateFeedSourceTest, ATamperedPackageIsRefusedAsSuch) {
    const QString served = lab_->folder() + "/tampered.zip";
    const QByteArray bytes = UpdatePackageLab::withProgramBitFlipped(UpdatePackageLab::readFile(lab_->packagePath()));
    ASSERT_FALSE(bytes.isEmpty());
    ASSERT_TRUE(UpdatePackageLab::writeFile(served, bytes));
    UpdateAsset asset = listedAsset();
    asset.fileName = "tampered.zip";
    // The listing carries the digest of the altered bytes, so the SHA-256 comparison passes and
    // the refusal has to come from the check of the package itself.
    asset.sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    UpdateFeedSource source{QUrl(feedBase())};
    EXPECT_TRUE(download(source, asset, downloads_.filePath("tampered.zip"))
                    .startsWith("Update package refused: tampered.zip: "));
    EXPECT_TRUE(downloaded().isEmpty());
    // The lab's folder is shared by the whole suite.
    QFile::remove(served);
}

TEST_F(UpdateFeedSourceTest, AFeedIsTakenUpToItsLimitAndNoFurther) {
    const qint64 size = QFileInfo(lab_->feedPath()).size();
    // The third limit is the largest feed taken, in bytes. A feed of 400 bytes passes with a limit
    // of 400 and fails with 399, and then none of it is handed over.
    UpdateFeedSource exact{QUrl(feedBase()), {30000, 60000, size}};
    const FeedAnswer whole = fetch(exact, kFeedName);
    EXPECT_FALSE(whole.feed.isEmpty()) << whole.error.toStdString();
    UpdateFeedSource smaller{QUrl(feedBase()), {30000, 60000, size - 1}};
    const FeedAnswer cut = fetch(smaller, kFeedName);
    EXPECT_TRUE(cut.feed.isEmpty());
    EXPECT_EQ(cut.error,
              QStringLiteral("Fetching %1 failed: feed is larger than %2 bytes").arg(kFeedName).arg(size - 1));
}

TEST_F(UpdateFeedSourceTest, AMissingFeedReportsTheStatus) {
    UpdateFeedSource source{QUrl(feedBase())};
    // The lab lists nothing for this channel, so the service has no such file to serve.
    const FeedAnswer answer = fetch(source, "releases.other.json");
    EXPECT_TRUE(answer.feed.isEmpty());
    EXPECT_TRUE(answer.error.startsWith("Fetching releases.other.json failed: StatusCode(404)"));
}

// Only a resumed download may take a part of a file: a first request answered with one fails with its status.
TEST_F(UpdateFeedSourceTest, APartAnsweredToAFirstRequestFailsWithItsStatus) {
    // The range fits the four bytes of the body and so does the length, which leaves the status as
    // the one thing to object to.
    FixedAnswerServer partial(
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/100\r\nContent-Length: 4\r\n\r\nabcd");
    ASSERT_TRUE(partial.listen());
    UpdateFeedSource source{QUrl(partial.origin() + "/updates")};
    const FeedAnswer answer = fetch(source, kFeedName);
    EXPECT_TRUE(answer.feed.isEmpty());
    EXPECT_EQ(answer.error, QStringLiteral("Fetching %1 failed: StatusCode(206) Partial Content").arg(kFeedName));
    EXPECT_EQ(download(source, listedAsset(), downloads_.filePath(kPackageName)),
              QStringLiteral("Downloading %1 failed: StatusCode(206) Partial Content").arg(kPackageName));
    EXPECT_TRUE(downloaded().isEmpty());
}

// A redirect leads only where a feed may be read from: never from https to http, never from a loopback http feed to
// another host in plain http; one from loopback to loopback is followed.
TEST_F(UpdateFeedSourceTest, ARedirectToALessSafePlaceIsRefused) {
    const QString file = "/updates/" + kFeedName;
    const QString loopback = QStringLiteral("http://127.0.0.1:%1").arg(lab_->plainPort()) + file;
    // No loopback address, yet a connection to it would stay on this machine.
    const QString otherHost = QStringLiteral("http://0.0.0.0:%1").arg(lab_->plainPort()) + file;
    const struct {
        const char* name;
        bool tls;
        QString target;
        QString refusal;
    } cases[] = {
        {"https to loopback http", true, loopback, "redirected from https to " + loopback},
        {"loopback http to another host", false, otherHost,
         "redirected: Refusing " + otherHost + ": updates come over https, or over http only from this computer"},
        {"loopback http to loopback http", false, loopback, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty body ends the answer here, so nothing but the Location header decides what
        // happens next.
        FixedAnswerServer redirecting("HTTP/1.1 302 Found\r\nLocation: " + c.target.toUtf8() +
                                      "\r\nContent-Length: 0\r\n\r\n");
        // The https case uses the lab's certificate, whose authority the process trusts, so the
        // connection stands and the redirect itself is what gets judged.
        ASSERT_TRUE(c.tls
                        ? redirecting.listenTls(lab_->certificates().certificatePath(), lab_->certificates().keyPath())
                        : redirecting.listen());
        UpdateFeedSource source{QUrl(redirecting.origin() + "/updates")};
        const FeedAnswer answer = fetch(source, kFeedName);
        // One request shows that a refused redirect is not tried again. When it is followed, the
        // second request goes to the lab's plain port and is not counted here.
        EXPECT_EQ(redirecting.requests(), 1);
        // An empty refusal marks the case that is followed, where the feed has to arrive unchanged
        // from the lab.
        if (c.refusal.isEmpty()) {
            EXPECT_EQ(answer.feed, UpdatePackageLab::readFile(lab_->feedPath())) << answer.error.toStdString();
        } else {
            EXPECT_TRUE(answer.feed.isEmpty());
            EXPECT_EQ(answer.error, QStringLiteral("Fetching %1 failed: %2").arg(kFeedName, c.refusal));
        }
    }
}

TEST_F(UpdateFeedSourceTest, SilenceEndsTheTransferAfterTheTimeOut) {
    // Connections are accepted by the listening socket but never read or answered, so the client
    // connects and then hears nothing.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    UpdateFeedSource source{QUrl(QStringLiteral("http://127.0.0.1:%1/updates").arg(silent.serverPort())),
                            {200, 200, 8388608}};
    const FeedAnswer answer = fetch(source, kFeedName);
    EXPECT_TRUE(answer.feed.isEmpty());
    EXPECT_EQ(answer.error, QStringLiteral("Fetching %1 failed: no data for too long").arg(kFeedName));
    EXPECT_EQ(download(source, listedAsset(), downloads_.filePath(kPackageName)),
              QStringLiteral("Downloading %1 failed: no data for too long").arg(kPackageName));
    EXPECT_TRUE(downloaded().isEmpty());
}

// Time-outs far off: only the abort can end these transfers.
TEST_F(UpdateFeedSourceTest, AbortEndsAHangingTransferAtOnceWithoutAnAnswerAndLeavesNothing) {
    // Without a feed the server leaves the fetch unanswered; the package it sends by half.
    StallingUpdateServer stalling({}, UpdatePackageLab::readFile(lab_->packagePath()));
    ASSERT_TRUE(stalling.listen());
    UpdateFeedSource source{QUrl(stalling.base())};
    int answers = 0;
    source.fetchFeed(kFeedName, [&](const QByteArray&, const QString&) { ++answers; });
    // Waits until the request has arrived, so that the abort meets a transfer that is really under
    // way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stalling.requests() == 1; }, 30000));
    source.abort();
    EXPECT_FALSE(source.isBusy());

    int percentage = 0;
    source.downloadPackage(
        listedAsset(), downloads_.filePath(kPackageName), [&](quint16 p) { percentage = p; },
        [&](const QString&) { ++answers; });
    // Half of the package is sent, so progress stops near 50. Waiting for 45 shows that data has
    // arrived and does not depend on the exact last figure.
    ASSERT_TRUE(QTest::qWaitFor([&] { return percentage >= 45; }, 30000)) << percentage;
    // Shows that there is a partial file for the abort to remove; without it the empty folder
    // below would prove nothing.
    EXPECT_EQ(downloaded(), QStringList{kPackageName + ".partial"});
    source.abort();
    EXPECT_FALSE(source.isBusy());
    // Checked before events are processed again, so the file has to be gone by the time abort
    // returns.
    EXPECT_TRUE(downloaded().isEmpty());
    // Gives a callback that was queued in spite of the abort its chance to run before the answers
    // are counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(answers, 0);
}

TEST(UpdateFeedTransport, HttpsOrLoopbackHttpOnly) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://updates.example/feed", true}, {"HTTPS://updates.example/feed", true},
        {"http://127.0.0.1:8080/u", true},      {"http://[::1]/u", true},
        {"http://localhost/u", true},           {"http://10.0.0.1/u", false},
        {"http://updates.example/u", false},    {"file:///srv/updates", false},
        {"ftp://127.0.0.1/u", false},
    };
    for (const auto& [url, allowed] : cases) {
        QString error;
        EXPECT_EQ(UpdateFeedSource::isAllowedTransport(QUrl(QString::fromLatin1(url)), error), allowed) << url;
        // The error text has to agree with the result: empty when the address is allowed, filled
        // when it is not.
        EXPECT_EQ(error.isEmpty(), allowed) << url;
    }
}

TEST(UpdateFeedFileUrl, PlainNamesBelowTheBaseOnly) {
    for (const char* base : {"https://h/a/feed", "https://h/a/feed/", "https://h/a/feed?x=1#f"}) {
        QString error;
        EXPECT_EQ(UpdateFeedSource(QUrl(QString::fromLatin1(base))).resolveFileUrl("releases.x.json", error),
                  QUrl("https://h/a/feed/releases.x.json"))
            << base;
    }
    // Separators, spaces, a leading dot and the empty name are refused, and so is %2e%2e, which is
    // an escaped form of two dots.
    for (const char* name : {".hidden", "a/b", "a\\b", "a b", "", "..", "%2e%2e"}) {
        QString error;
        EXPECT_TRUE(UpdateFeedSource(QUrl("https://h/feed")).resolveFileUrl(QString::fromLatin1(name), error).isEmpty())
            << name;
        // The message quotes the name as it was given, with escapes left undecoded.
        EXPECT_EQ(error, QStringLiteral("Refusing update file name '%1'").arg(QString::fromLatin1(name)));
    }
}

}  // namespace
