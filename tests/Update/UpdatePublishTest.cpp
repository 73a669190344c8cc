// scripts/make-update-package.sh --publish as a person runs it against the lab that scripts/run.sh serves: the
// package of this build and its entry land in the update folder, in the releases file this program fetches for
// its channel, and the program's own feed reader takes them.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "IsolatedAppEnvironment.h"
#include "Os/CommandRunner.h"
#include "Update/UpdateManager.h"
#include "Update/UpdateRelease.h"

namespace {

Os::CommandResult publish(const QString& serviceDirectory) {
    Os::CommandOptions options;
    // It brings the programs up to date first, and packs and signs them.
    options.timeout = std::chrono::minutes(10);
    return Os::CommandRunner::run({"/usr/bin/env", "QUILLMERE_SERVICE_DIR=" + serviceDirectory.toStdString(),
                                   "QUILLMERE_BUILD_DIR=" QUILLMERE_BUILD_DIR,
                                   QUILLMERE_SOURCE_DIR "/scripts/make-update-package.sh", "--publish"},
                                  options);
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The program's feed reader asks the application where it is installed.
class UpdatePublishTest : public ::testing::Test {
protected:
    void SetUp() override { IsolatedAppEnvironment::ensureCoreApplication(); }
};

TEST_F(UpdatePublishTest, TheBuildIsPublishedInTheFeedTheProgramReadsForItsChannel) {
    QTemporaryDir service;
    const QString updates = service.filePath("state/updates");
    ASSERT_TRUE(QDir().mkpath(updates));

    const auto published = publish(service.path());
    ASSERT_TRUE(published.succeeded()) << published.describe() << published.output;

    const QString channel = UpdateManager::optionsForThisProgram().channel;
    const QString feedPath = updates + '/' + UpdateRelease::feedFileName(channel);
    QString error;
    const auto assets = UpdateRelease::parseFeed(readAll(feedPath), error);
    ASSERT_TRUE(assets) << feedPath.toStdString() << ": " << error.toStdString();
    const auto offered = UpdateRelease::newestFullRelease(*assets, QStringLiteral("0.0.1"));
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->version, QStringLiteral(QUILLMERE_PRODUCT_VERSION));
    const QByteArray package = readAll(updates + '/' + offered->fileName);
    EXPECT_EQ(offered->size, package.size());
    EXPECT_EQ(offered->sha256, QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
    // The service runs as root and serves what others may read.
    for (const QString& file : {feedPath, updates + '/' + offered->fileName}) {
        EXPECT_TRUE(QFileInfo(file).permissions().testFlag(QFileDevice::ReadOther)) << file.toStdString();
    }
}

TEST_F(UpdatePublishTest, WithoutARunningLabNothingIsPublished) {
    QTemporaryDir service;
    const auto published = publish(service.path());
    EXPECT_EQ(published.exitCode, 1) << published.output;
    EXPECT_NE(published.output.find("start scripts/run.sh first"), std::string::npos) << published.output;
    EXPECT_TRUE(QDir(service.path()).isEmpty());
}

}  // namespace
