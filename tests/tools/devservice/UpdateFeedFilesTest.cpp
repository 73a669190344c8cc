// The update feed folder: plain names of regular files in it are served, nothing else.

#include <QDir>
#include <QFile>

#include "DevServiceFixture.h"

namespace DevServiceTest {
namespace {

class UpdateFeedFilesTest : public DevServiceFixture {
protected:
    QStringList serviceArguments() const override { return {"--update-folder", scratch_.path() + "/feed"}; }
    static void write(const QString& path, const QByteArray& bytes) {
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
    QFile::link(scratch_.path() + "/outside.json", scratch_.path() + "/feed/linked.json");

    const HttpResult feed = https_->get(service_->httpsBase() + "/updates/releases.linux-release.json");
    EXPECT_EQ(feed.status, 200);
    EXPECT_EQ(feed.body, "{\"Assets\":[]}");
    EXPECT_EQ(feed.header("Cache-Control"), "no-store");
    for (const char* path : {"/updates/.hidden", "/updates/sub", "/updates/sub%2Finner.zip", "/updates/linked.json",
                             "/updates/..%2Foutside.json", "/updates/missing.zip"}) {
        const HttpResult refused = https_->get(service_->httpsBase() + path);
        EXPECT_EQ(refused.status, 404) << path;
        EXPECT_TRUE(refused.body.isEmpty()) << path;
    }
}

}  // namespace
}  // namespace DevServiceTest
