// The update feed folder: plain names of regular files in it are served, nothing else; files go out in
// pieces as slow readers take them, a range at a time when asked, a few downloads per address at once,
// for as long as the reader keeps taking them.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSslSocket>
#include <QTest>

#include "DevServiceFixture.h"

namespace DevServiceTest {
namespace {

// Runs the service with an update folder inside the scratch directory and checks over HTTPS which
// files it hands out, in what ranges and to how many readers. Each test fills the folder itself,
// then asks for files through https_ or, where the pace of reading matters, through a QSslSocket
// that writes its own request. LongDownloadTest keeps the same folder and adds a shorter idle
// time.
class UpdateFeedFilesTest : public DevServiceFixture {
protected:
    QStringList serviceArguments() const override { return {"--update-folder", scratch_.path() + "/feed"}; }
    static void write(const QString& path, const QByteArray& bytes) {
        // The QFile goes out of scope on return, which flushes and closes it, so the service reads
        // complete contents. A failed ASSERT leaves only this helper, not the calling test.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
};

TEST_F(UpdateFeedFilesTest, ServesPlainFileNamesOfItsFolderOnly) {
    QDir(scratch_.path()).mkpath("feed/sub");
    write(scratch_.path() + "/feed/releases.linux-release.json", "{\"Assets\":[]}");
    write(scratch_.path() + "/feed/.hidden", "hidden");
    write(scratch_.path() + "/feed/sub/inner.zip", "inner");
    write(scratch_.path() + "/outside.json", "outside");
    // The link's own name is plain and lies in the folder; only its being a link can get it
    // refused.
    QFile::link(scratch_.path() + "/outside.json", scratch_.path() + "/feed/linked.json");

    const HttpResult feed = https_->get(service_->httpsBase() + "/updates/releases.linux-release.json");
    EXPECT_EQ(feed.status, 200);
    EXPECT_EQ(feed.body, "{\"Assets\":[]}");
    EXPECT_EQ(feed.header("Cache-Control"), "no-store");
    // All but missing.zip exist on disk, so their 404 is a refusal, not an absence. %2F keeps the
    // slash inside one path segment until it is decoded.
    for (const char* path : {"/updates/.hidden", "/updates/sub", "/updates/sub%2Finner.zip", "/updates/linked.json",
                             "/updates/..%2Foutside.json", "/updates/missing.zip"}) {
        const HttpResult refused = https_->get(service_->httpsBase() + path);
        EXPECT_EQ(refused.status, 404) << path;
        EXPECT_TRUE(refused.body.isEmpty()) << path;
    }
}

TEST_F(UpdateFeedFilesTest, SendsTheWholeFileOrTheRangeAskedFor) {
    QDir(scratch_.path()).mkpath("feed");
    QByteArray package(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    // 31 * i repeats every 256 bytes; i / 4096 shifts each block by one, so byte 0 is 0 but byte
    // 4096 is 1 and neighbouring blocks sent in the wrong order would show.
    for (qsizetype i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 31 + i / 4096);
    write(scratch_.path() + "/feed/quillmere.deb", package);
    const QString url = service_->httpsBase() + "/updates/quillmere.deb";
    const QByteArray size = QByteArray::number(package.size());

    const HttpResult whole = https_->get(url);
    EXPECT_EQ(whole.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes.
    EXPECT_TRUE(whole.body == package);
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    // Range ends are inclusive: 100-199 is 100 bytes. "-10" means the last ten, here
    // 3145735-3145744 of 3145745, and an end past the file is cut to its last byte.
    const struct {
        const char* range;
        qint64 first;
        qint64 length;
    } ranges[] = {{"bytes=1000000-", 1000000, package.size() - 1000000},
                  {"bytes=100-199", 100, 100},
                  {"bytes=-10", package.size() - 10, 10},
                  {"bytes=0-99999999", 0, package.size()}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.range);
        const HttpResult part = https_->get(url, {{"Range", r.range}});
        EXPECT_EQ(part.status, 206);
        EXPECT_TRUE(part.body == package.mid(r.first, r.length));
        EXPECT_EQ(part.header("Content-Range"), "bytes " + QByteArray::number(r.first) + '-' +
                                                    QByteArray::number(r.first + r.length - 1) + '/' + size);
    }
    // Offsets run to size - 1, so size is the first start that cannot be met.
    const HttpResult beyond = https_->get(url, {{"Range", "bytes=" + size + "-"}});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("Content-Range"), "bytes */" + size);
}

TEST_F(UpdateFeedFilesTest, SlowReadersHoldLittleOfTheServiceAndEachAddressHasAFewDownloads) {
    QDir(scratch_.path()).mkpath("feed");
    QFile package(scratch_.path() + "/feed/large.deb");
    ASSERT_TRUE(package.open(QIODevice::WriteOnly));
    ASSERT_TRUE(package.resize(64LL * 1024 * 1024));
    package.close();
    const qint64 beforeKiB = service_->residentKiB();

    // Readers that take almost nothing of what they asked for.
    auto startDownload = [&](const QString& fromAddress) {
        auto socket = std::make_unique<QSslSocket>();
        // Once this buffer is full Qt stops reading, TCP's window closes and the service can send
        // no more.
        socket->setReadBufferSize(16 * 1024);
        socket->setSslConfiguration(certificates_->clientConfiguration());
        // The local address is what the service sees as the peer, so this picks whose download
        // count is used.
        socket->bind(QHostAddress(fromAddress));
        socket->connectToHostEncrypted("127.0.0.1", service_->httpsPort());
        if (!socket->waitForEncrypted(10000)) return std::unique_ptr<QSslSocket>();
        socket->write("GET /updates/large.deb HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return socket;
    };
    auto statusOf = [](QSslSocket& socket) {
        (void)QTest::qWaitFor([&] { return socket.bytesAvailable() >= 12; }, 15000);
        // "HTTP/1.1 200" is 12 characters with the status at 9. A timeout with nothing received
        // gives 0, which matches no expected status.
        return socket.peek(12).mid(9, 3).toInt();
    };
    // Keeps the sockets open, so all four downloads are still running when the next one asks.
    std::vector<std::unique_ptr<QSslSocket>> readers;
    constexpr int kDownloadsPerAddress = 4;  // the service's
    for (int i = 0; i < kDownloadsPerAddress; ++i) {
        readers.push_back(startDownload("127.0.0.1"));
        ASSERT_TRUE(readers.back());
        EXPECT_EQ(statusOf(*readers.back()), 200);
    }
    // Each download holds a few pieces, not the file.
    EXPECT_LT(service_->residentKiB() - beforeKiB, 32 * 1024);

    auto another = startDownload("127.0.0.1");
    ASSERT_TRUE(another);
    EXPECT_EQ(statusOf(*another), 429);
    // Succeeds while the first address is still at its limit, so the count is per address.
    auto neighbour = startDownload("127.0.0.2");
    ASSERT_TRUE(neighbour);
    EXPECT_EQ(statusOf(*neighbour), 200);
}

// The connection's idle time made short, so that a download outlasts it many times over.
class LongDownloadTest : public UpdateFeedFilesTest {
protected:
    static constexpr int kIdleMs = 2000;
    QStringList serviceArguments() const override {
        return UpdateFeedFilesTest::serviceArguments() + QStringList{"--http-idle-ms", QString::number(kIdleMs)};
    }
};

TEST_F(LongDownloadTest, GoesOnPastTheIdleTimeWhileTheReaderTakesBytes) {
    constexpr qint64 kSize = 16LL * 1024 * 1024;
    QDir(scratch_.path()).mkpath("feed");
    QFile package(scratch_.path() + "/feed/long.deb");
    ASSERT_TRUE(package.open(QIODevice::WriteOnly));
    ASSERT_TRUE(package.resize(kSize));
    package.close();

    // A reader that takes a little every few milliseconds, with small buffers on its side, so that the
    // service has to keep sending for several idle times.
    QSslSocket socket;
    socket.setReadBufferSize(64 * 1024);
    socket.setSslConfiguration(certificates_->clientConfiguration());
    socket.bind(QHostAddress::LocalHost);
    // Comes after bind(), which creates the underlying socket the option applies to, and before
    // connecting, when TCP settles its window.
    socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
    socket.connectToHostEncrypted("127.0.0.1", service_->httpsPort());
    ASSERT_TRUE(socket.waitForEncrypted(10000));
    socket.write("GET /updates/long.deb HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray head;
    qint64 body = 0;
    QElapsedTimer clock;
    clock.start();
    while (body < kSize && clock.elapsed() < 120000) {
        // A closed connection also ends the wait, but bytes still buffered are read before the
        // loop stops.
        if (!QTest::qWaitFor(
                [&] { return socket.bytesAvailable() > 0 || socket.state() != QAbstractSocket::ConnectedState; },
                10000) ||
            socket.bytesAvailable() == 0) {
            break;
        }
        QByteArray piece = socket.read(48 * 1024);
        if (!head.endsWith("\r\n\r\n")) {
            // Searches the joined bytes because the blank line may be split between two reads.
            const qsizetype end = (head + piece).indexOf("\r\n\r\n");
            const qsizetype before = head.size();
            head = (head + piece).left(end < 0 ? head.size() + piece.size() : end + 4);
            // Drops what went into head: with 150 bytes held and a 200-byte head, the first 50 of
            // this piece go and the rest is body.
            piece = piece.mid(head.size() - before);
        }
        body += piece.size();
        // 16 MiB in pieces of at most 48 KiB takes at least 342 rounds, so these waits alone come
        // to about 3.4 s, beyond kIdleMs.
        QTest::qWait(10);
    }
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200")) << head.toStdString();
    EXPECT_EQ(body, kSize);
    EXPECT_GT(clock.elapsed(), kIdleMs);  // the download really outlasted the idle time
}

}  // namespace
}  // namespace DevServiceTest
