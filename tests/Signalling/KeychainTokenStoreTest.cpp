// The session tokens in a real Secret Service: Debian's gnome-keyring on the test's own session bus, its keyring in
// a throw-away home. And with no Secret Service on the bus, the private file in its place, while nothing else (the
// keychain library's own plain-text fallback among it) holds the tokens.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>

#include "Signalling/FileTokenStore.h"
#include "Signalling/KeychainTokenStore.h"
#include "Signalling/TokenStorage.h"
#include "support/PrivateBusTestMain.h"
#include "support/QStringPrinting.h"

namespace {

QString busAddress;
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
constexpr int kStartLimitMs = 30000;
const SessionTokens kTokens{QStringLiteral("session-token-7f3a9c"), QStringLiteral("refresh-token-51d2e8")};

// The files under the test's home folders (and the extra one) whose bytes hold the text.
QStringList filesHolding(const QByteArray& text, const QString& extraFolder = {}) {
    QStringList found;
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        for (const QString& folder : {qEnvironmentVariable(variable), extraFolder}) {
            if (folder.isEmpty()) continue;
            QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                QFile file(files.next());
                if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text)) found << file.fileName();
            }
        }
    }
    found.removeDuplicates();
    return found;
}

bool secretServiceOnTheBus() {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(QString::fromLatin1(kSecretServiceName));
}

// gnome-keyring's Secret Service on the test's bus, its login keyring made and unlocked with a throw-away password
// in a home of its own; ended with the object.
class GnomeKeyring {
public:
    GnomeKeyring() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
        environment.insert("HOME", home.path());
        environment.insert("XDG_RUNTIME_DIR", home.path());
        daemon.setProcessEnvironment(environment);
        daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        daemon.start("gnome-keyring-daemon", {"--foreground", "--components=secrets", "--unlock"});
        if (!daemon.waitForStarted(kStartLimitMs)) return;
        daemon.write("throw-away keyring password");
        daemon.closeWriteChannel();
        running = QTest::qWaitFor([] { return secretServiceOnTheBus(); }, kStartLimitMs);
    }
    ~GnomeKeyring() {
        daemon.terminate();
        if (!daemon.waitForFinished(kStartLimitMs)) daemon.kill();
        daemon.waitForFinished(kStartLimitMs);
        if (!QTest::qWaitFor([] { return !secretServiceOnTheBus(); }, kStartLimitMs))
            ADD_FAILURE() << "the Secret Service stayed on the bus";
    }
    GnomeKeyring(const GnomeKeyring&) = delete;
    GnomeKeyring& operator=(const GnomeKeyring&) = delete;

    QTemporaryDir home;
    QProcess daemon;
    bool running = false;
};

// Declared first, so that it runs while the bus has never had a Secret Service.
TEST(KeychainTokenStoreTest, WithoutASecretServiceThePrivateFileTakesTheTokensAndNothingElseHoldsThem) {
    ASSERT_FALSE(secretServiceOnTheBus());
    EXPECT_FALSE(KeychainTokenStore::isAvailable());
    const std::unique_ptr<ITokenStore> store = TokenStorage::createDefault();
    const QString file = FileTokenStore::defaultPath();
    EXPECT_EQ(store->describe(), FileTokenStore(file).describe());
    ASSERT_TRUE(store->save(kTokens));
    EXPECT_EQ(std::filesystem::status(file.toStdString()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(filesHolding(kTokens.token.toUtf8()), QStringList{file});
    EXPECT_EQ(filesHolding(kTokens.refreshToken.toUtf8()), QStringList{file});
    ASSERT_TRUE(store->clear());
    EXPECT_TRUE(FileTokenStore(file).load().isEmpty());
}

TEST(KeychainTokenStoreTest, TokensGoIntoTheSecretServiceComeBackInANewStoreAndGoWhenCleared) {
    GnomeKeyring keyring;
    ASSERT_TRUE(keyring.running) << "gnome-keyring-daemon did not take the Secret Service's name";
    ASSERT_TRUE(KeychainTokenStore::isAvailable());
    const std::unique_ptr<ITokenStore> chosen = TokenStorage::createDefault();
    EXPECT_EQ(chosen->describe(), KeychainTokenStore().describe());
    ASSERT_TRUE(chosen->save(kTokens));

    // A later run's store reads them back; the keyring file on disk holds them encrypted only.
    const SessionTokens read = KeychainTokenStore().load();
    EXPECT_EQ(read.token, kTokens.token);
    EXPECT_EQ(read.refreshToken, kTokens.refreshToken);
    EXPECT_EQ(filesHolding(kTokens.token.toUtf8(), keyring.home.path()), QStringList());
    EXPECT_EQ(filesHolding(kTokens.refreshToken.toUtf8(), keyring.home.path()), QStringList());

    ASSERT_TRUE(KeychainTokenStore().clear());
    EXPECT_TRUE(KeychainTokenStore().load().isEmpty());
    EXPECT_TRUE(KeychainTokenStore::isAvailable()) << "the service answers \"not found\" once the entries are gone";
}

}  // namespace

int main(int argc, char** argv) { return runTestsOnPrivateSessionBus<QCoreApplication>(argc, argv, busAddress); }
