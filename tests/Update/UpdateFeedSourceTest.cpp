// The feed source against our own service over TLS, with packages built by the package tool, and against small
// a loopback server that stays silent.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <memory>

#include "Update/UpdateFeedSource.h"
#include "UpdateFeedLab.h"
#include "UpdatePackageLab.h"

namespace {

const QString kFeedName = UpdateRelease::feedFileName(UpdateFeedLab::kChannel);
const QString kPackageName = UpdateFeedLab::kPackageName;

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
    QStringList downloaded() const { return QDir(downloads_.path()).entryList(QDir::Files); }

    static inline UpdateFeedLab* lab_ = nullptr;
    QTemporaryDir downloads_;
};

TEST_F(UpdateFeedSourceTest, FetchesTheChannelsFeedAndDownloadsTheVerifiedPackageWithProgress) {
    UpdateFeedSource source{QUrl(feedBase())};
    QString error;
    const auto assets = UpdateRelease::parseFeed(source.fetchFeed(kFeedName), error);
    ASSERT_TRUE(assets) << error.toStdString() << source.takeLastError().toStdString();
    const auto newest = UpdateRelease::newestFullRelease(*assets, "2.0.0");
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->version, "2.0.1");

    const QString target = downloads_.filePath(kPackageName);
    std::vector<int> progress;
    ASSERT_TRUE(source.downloadPackage(*newest, target, [&](quint16 p) { progress.push_back(p); }))
        << source.takeLastError().toStdString();
    EXPECT_EQ(UpdatePackageLab::readFile(target), UpdatePackageLab::readFile(lab_->packagePath()));
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(downloaded(), QStringList{kPackageName});
}

TEST_F(UpdateFeedSourceTest, RefusesAPackageThatIsNotTheOneListedAndLeavesNothing) {
    struct Case {
        const char* name;
        std::function<void(UpdateAsset&)> change;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"digest differs", [](UpdateAsset& a) { a.sha256 = QString(64, '0'); }, "does not match the SHA-256"},
        {"signed program of another version", [](UpdateAsset& a) { a.version = "2.0.2"; }, "version"},
        {"delta package", [](UpdateAsset& a) { a.type = "Delta"; }, "only full packages are accepted"},
        {"longer than listed", [](UpdateAsset& a) { a.size -= 1; }, "package is larger than the"},
        {"name with a slash", [](UpdateAsset& a) { a.fileName = "../" + a.fileName; }, "Refusing update file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateAsset asset = listedAsset();
        c.change(asset);
        UpdateFeedSource source{QUrl(feedBase())};
        const QString target = downloads_.filePath(kPackageName);
        EXPECT_FALSE(source.downloadPackage(asset, target, {}));
        EXPECT_TRUE(source.takeLastError().contains(QLatin1String(c.reason)));
        EXPECT_TRUE(downloaded().isEmpty());
    }
}

TEST_F(UpdateFeedSourceTest, ATamperedPackageIsRefusedAsSuch) {
    const QString served = lab_->folder() + "/tampered.zip";
    QByteArray bytes = UpdatePackageLab::readFile(lab_->packagePath());
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    ASSERT_TRUE(UpdatePackageLab::writeFile(served, bytes));
    UpdateAsset asset = listedAsset();
    asset.fileName = "tampered.zip";
    asset.sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    UpdateFeedSource source{QUrl(feedBase())};
    EXPECT_FALSE(source.downloadPackage(asset, downloads_.filePath("tampered.zip"), {}));
    EXPECT_TRUE(source.takeLastError().startsWith("Update package refused: tampered.zip: "));
    EXPECT_TRUE(downloaded().isEmpty());
    QFile::remove(served);
}

TEST_F(UpdateFeedSourceTest, AFeedIsTakenUpToItsLimitAndNoFurther) {
    const qint64 size = QFileInfo(lab_->feedPath()).size();
    UpdateFeedSource exact{QUrl(feedBase()), {30000, 60000, size}};
    EXPECT_FALSE(exact.fetchFeed(kFeedName).isEmpty()) << exact.takeLastError().toStdString();
    UpdateFeedSource smaller{QUrl(feedBase()), {30000, 60000, size - 1}};
    EXPECT_TRUE(smaller.fetchFeed(kFeedName).isEmpty());
    EXPECT_EQ(smaller.takeLastError(),
              QStringLiteral("Fetching %1 failed: feed is larger than %2 bytes").arg(kFeedName).arg(size - 1));
}

TEST_F(UpdateFeedSourceTest, AMissingFeedReportsTheStatus) {
    UpdateFeedSource source{QUrl(feedBase())};
    EXPECT_TRUE(source.fetchFeed("releases.other.json").isEmpty());
    EXPECT_TRUE(source.takeLastError().startsWith("Fetching releases.other.json failed: StatusCode(404)"));
}

TEST_F(UpdateFeedSourceTest, SilenceEndsTheTransferAfterTheTimeOut) {
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    UpdateFeedSource source{QUrl(QStringLiteral("http://127.0.0.1:%1/updates").arg(silent.serverPort())),
                            {200, 200, 8388608}};
    EXPECT_TRUE(source.fetchFeed(kFeedName).isEmpty());
    EXPECT_EQ(source.takeLastError(), QStringLiteral("Fetching %1 failed: no data for too long").arg(kFeedName));
    EXPECT_FALSE(source.downloadPackage(listedAsset(), downloads_.filePath(kPackageName), {}));
    EXPECT_EQ(source.takeLastError(), QStringLiteral("Downloading %1 failed: no data for too long").arg(kPackageName));
    EXPECT_TRUE(downloaded().isEmpty());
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
    for (const char* name : {".hidden", "a/b", "a\\b", "a b", "", "..", "%2e%2e"}) {
        QString error;
        EXPECT_TRUE(UpdateFeedSource(QUrl("https://h/feed")).resolveFileUrl(QString::fromLatin1(name), error).isEmpty())
            << name;
        EXPECT_EQ(error, QStringLiteral("Refusing update file name '%1'").arg(QString::fromLatin1(name)));
    }
}

}  // namespace
