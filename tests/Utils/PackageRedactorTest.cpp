#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "IsolatedAppEnvironment.h"
#include "Utils/PackageRedactor.h"

namespace {

const QByteArray kPrivateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

TEST(PackageRedactorTest, RecognisesKeyFilesByFolderOrSuffix) {
    const std::pair<const char*, bool> cases[] = {
        {"keys/vpn_private_key_a.key", true},
        {"users/u1/keys/notes.txt", true},
        {"legacy.key", true},
        {"UPPER.KEY", true},
        {"users/u1/Keys/x", true},
        {"keyset/config.conf", false},
        {"monkeys.txt", false},
        {"app.log", false},
        {"keys.txt", false},
    };
    for (const auto& [path, isKey] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(PackageRedactor::isKeyFile(QString::fromLatin1(path)), isKey);
    }
}

class PackageRedactorFolderTest : public ::testing::Test {
protected:
    QString write(const QString& relativePath, const QByteArray& content) {
        const QString path = folder() + "/" + relativePath;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }
    QByteArray read(const QString& relativePath) const {
        QFile file(folder() + "/" + relativePath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QString folder() const { return environment.root() + "/staging"; }

    IsolatedAppEnvironment environment;
};

TEST_F(PackageRedactorFolderTest, RedactsTextLeavesOutKeysLinksAndBinarySecrets) {
    write("app.log", "PrivateKey = " + kPrivateKey + "\nplain\n");
    write("nested/.hidden.conf", "PresharedKey = short\n");
    write("nested/TUNNEL.CONF", "PrivateKey = also-short\nAddress = 100.100.0.1/16\n");
    write("keys/anything.txt", "key material");
    write("legacy.key", "key material");
    write("binary-secret.bin", QByteArray("PrivateKey = ") + '\0' + kPrivateKey);
    write("binary-clean.bin", QByteArray("no secret") + '\0' + "here");
    ASSERT_TRUE(QFile::link(environment.root() + "/elsewhere", folder() + "/link.txt"));

    ASSERT_TRUE(PackageRedactor::redactFolder(folder()));

    EXPECT_EQ(read("app.log"), "PrivateKey = (redacted)\nplain\n");
    EXPECT_EQ(read("nested/.hidden.conf"), "PresharedKey = (redacted)\n");
    EXPECT_EQ(read("nested/TUNNEL.CONF"), "PrivateKey = (redacted)\nAddress = 100.100.0.1/16\n");
    EXPECT_EQ(read("binary-clean.bin"), QByteArray("no secret") + '\0' + "here");
    for (const char* leftOut : {"keys/anything.txt", "legacy.key", "binary-secret.bin", "link.txt"}) {
        EXPECT_FALSE(QFileInfo(folder() + "/" + leftOut).exists() || QFileInfo(folder() + "/" + leftOut).isSymLink())
            << leftOut;
    }
    EXPECT_EQ(environment.countInLog("Log package: redacted keys or tokens in 3 file(s); left out 4 file(s) that "
                                     "couldn't be redacted"),
              1);
}

TEST_F(PackageRedactorFolderTest, CleanFolderIsLeftAsItIsWithoutMessage) {
    write("app.log", "nothing to hide\n");
    ASSERT_TRUE(PackageRedactor::redactFolder(folder()));
    EXPECT_EQ(read("app.log"), "nothing to hide\n");
    EXPECT_EQ(environment.countInLog("Log package:"), 0);
}

TEST_F(PackageRedactorFolderTest, RefusesWhenASecretFileCannotBeRemoved) {
    if (::geteuid() == 0) GTEST_SKIP() << "root removes files from read-only folders";
    write("locked/legacy.key", "key material");
    QFile::setPermissions(folder() + "/locked", QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    EXPECT_FALSE(PackageRedactor::redactFolder(folder()));
    QFile::setPermissions(folder() + "/locked",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

}  // namespace
