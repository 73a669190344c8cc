// The session tokens in a real Secret Service: Debian's gnome-keyring on the test's own session bus, its keyring in
// a throw-away home, its dialogs answered by a stand-in for the person (tests/support/keyring-prompter.py) only once
// the store has returned to its caller and the event loop has run on. And with no Secret Service on the bus, the
// private file in its place, while nothing else (the keychain library's own plain-text fallback among it) holds the
// tokens. And the uninstall's step that takes the session off the machine, from an unlocked keyring and a locked one.
#include <gtest/gtest.h>
#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLibrary>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <vector>

#include "Signalling/FileTokenStore.h"
#include "Signalling/KeychainTokenStore.h"
#include "Signalling/SessionRemoval.h"
#include "Signalling/TokenStorage.h"
#include "Utils/Logger.h"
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

QProcessEnvironment environmentIn(const QString& home) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
    environment.insert("HOME", home);
    environment.insert("XDG_RUNTIME_DIR", home);
    // Keyrings under home alone: each test's keyring is new, and one a test made is gone with it.
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) environment.remove(variable);
    return environment;
}

// The Secret Service library keeps one connection per process, with a session in the daemon it first met; a new
// daemon knows none of it, as a new run of the program would not have one.
void forgetTheSecretServiceConnection() {
    using Disconnect = void (*)();
    const auto disconnect = reinterpret_cast<Disconnect>(QLibrary::resolve("secret-1", 0, "secret_service_disconnect"));
    ASSERT_TRUE(disconnect) << "libsecret not found";
    disconnect();
}

// gnome-keyring's Secret Service on the test's bus with its keyrings in home; ended with the object. With a
// password, the login keyring is made (or unlocked) with it at start, as a desktop sign-in does; without one,
// a keyring that is not there is made, and one that is locked is unlocked, only through a dialog.
class GnomeKeyring {
public:
    explicit GnomeKeyring(const QString& home, const QByteArray& loginPassword = {}) {
        forgetTheSecretServiceConnection();
        daemon.setProcessEnvironment(environmentIn(home));
        daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments{"--foreground", "--components=secrets"};
        if (!loginPassword.isEmpty()) arguments << "--unlock";
        daemon.start("gnome-keyring-daemon", arguments);
        if (!daemon.waitForStarted(kStartLimitMs)) return;
        daemon.write(loginPassword);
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

    QProcess daemon;
    bool running = false;
};

// The person at the keyring's dialogs: says what the keyring asks and answers only when told.
class KeyringPrompter {
public:
    KeyringPrompter() {
        process.setProcessEnvironment(environmentIn(QDir::tempPath()));
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start("/usr/bin/python3", {QStringLiteral(QUILLMERE_KEYRING_PROMPTER)});
        ready = nextLine() == "ready";
    }
    ~KeyringPrompter() {
        process.closeWriteChannel();
        if (!process.waitForFinished(kStartLimitMs)) process.kill();
        process.waitForFinished(kStartLimitMs);
    }
    KeyringPrompter(const KeyringPrompter&) = delete;
    KeyringPrompter& operator=(const KeyringPrompter&) = delete;

    // The next line it says, while the test's event loop runs (the store's answers come through it).
    QString nextLine() {
        if (!QTest::qWaitFor([this] { return process.canReadLine(); }, kStartLimitMs)) return {};
        return QString::fromUtf8(process.readLine()).trimmed();
    }
    void answer(const QByteArray& line) {
        process.write(line + "\n");
        EXPECT_EQ(nextLine(), "answered");
    }

    QProcess process;
    bool ready = false;
};

KeychainTokenStore& keychainStore(const std::unique_ptr<ITokenStore>& store) {
    return dynamic_cast<KeychainTokenStore&>(*store);
}

bool settled(KeychainTokenStore& store) {
    return QTest::qWaitFor([&store] { return !store.isWaiting(); }, kStartLimitMs);
}

// What a new store finds: at once, and what arrives from the credential store once it answered.
SessionTokens foundByANewStore() {
    KeychainTokenStore store;
    SessionTokens arrived;
    store.onArrival([&arrived](const SessionTokens& found) { arrived = found; });
    const SessionTokens atOnce = store.load();
    EXPECT_TRUE(settled(store));
    return atOnce.isEmpty() ? arrived : atOnce;
}

// The program's log of this test, from its start; the log ends with the object.
class ProgramLog {
public:
    ProgramLog() { Logger::initialize(false); }
    ~ProgramLog() { Logger::shutdown(); }
    ProgramLog(const ProgramLog&) = delete;
    ProgramLog& operator=(const ProgramLog&) = delete;

    QString text() const {
        QFile file(Logger::getCurrentLogFilePath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

// Declared first, so that it runs while the bus has never had a Secret Service.
TEST(KeychainTokenStoreTest, WithoutASecretServiceThePrivateFileTakesTheTokensAndNothingElseHoldsThem) {
    ASSERT_FALSE(secretServiceOnTheBus());
    const std::unique_ptr<ITokenStore> store = TokenStorage::createDefault();
    const QString file = FileTokenStore::defaultPath();
    ASSERT_TRUE(store->save(kTokens));
    ASSERT_TRUE(settled(keychainStore(store)));
    EXPECT_EQ(store->describe(), FileTokenStore(file).describe());
    EXPECT_EQ(std::filesystem::status(file.toStdString()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(filesHolding(kTokens.token.toUtf8()), QStringList{file});
    EXPECT_EQ(filesHolding(kTokens.refreshToken.toUtf8()), QStringList{file});
    ASSERT_TRUE(store->clear());
    ASSERT_TRUE(settled(keychainStore(store)));
    EXPECT_TRUE(FileTokenStore(file).load().isEmpty());
}

// A bus without a keyring is an ordinary desktop here: a run's starts, sign-ins and sign-outs say so once, and
// warn of nothing a person could act on.
TEST(KeychainTokenStoreTest, WithoutASecretServiceARunSaysSoOnceAndWarnsOfNothing) {
    ASSERT_FALSE(secretServiceOnTheBus());
    const ProgramLog log;
    for (int run = 0; run < 2; ++run) {
        KeychainTokenStore store;
        EXPECT_TRUE(store.load().isEmpty());
        ASSERT_TRUE(settled(store));
        ASSERT_TRUE(store.save(kTokens));
        ASSERT_TRUE(settled(store));
        ASSERT_TRUE(store.clear());
        ASSERT_TRUE(settled(store));
    }
    // Once a process: the test declared before this one may have been the first to hear of the absence.
    const QString text = log.text();
    const QString absence = QStringLiteral("No credential store answers on the session bus");
    EXPECT_TRUE(text.contains(absence)) << text.toStdString();
    EXPECT_LE(text.count(QRegularExpression(QStringLiteral("\\[(INFO|WARNING|ERROR)\\][^\\n]*") + absence)), 1)
        << text.toStdString();
    EXPECT_FALSE(text.contains("[WARNING]")) << text.toStdString();
}

TEST(KeychainTokenStoreTest, TokensGoIntoTheSecretServiceComeBackInANewStoreAndGoWhenCleared) {
    QTemporaryDir home;
    GnomeKeyring keyring(home.path(), "throw-away keyring password");
    ASSERT_TRUE(keyring.running) << "gnome-keyring-daemon did not take the Secret Service's name";
    const std::unique_ptr<ITokenStore> chosen = TokenStorage::createDefault();
    ASSERT_TRUE(chosen->save(kTokens));
    ASSERT_TRUE(settled(keychainStore(chosen)));
    EXPECT_EQ(chosen->describe(), "the credential store");
    EXPECT_TRUE(FileTokenStore().load().isEmpty()) << "the file let the session go once the keyring had it";

    // A later run's store finds them; the keyring file on disk holds them encrypted only.
    const SessionTokens read = foundByANewStore();
    EXPECT_EQ(read.token, kTokens.token);
    EXPECT_EQ(read.refreshToken, kTokens.refreshToken);
    EXPECT_EQ(filesHolding(kTokens.token.toUtf8(), home.path()), QStringList());
    EXPECT_EQ(filesHolding(kTokens.refreshToken.toUtf8(), home.path()), QStringList());

    ASSERT_TRUE(chosen->clear());
    ASSERT_TRUE(settled(keychainStore(chosen)));
    EXPECT_TRUE(foundByANewStore().isEmpty());
}

// A new keyring's dialogs answered late: the store has long returned, the session was in the file meanwhile,
// and after the answer the session is where the store says.
TEST(KeychainTokenStoreTest, ANewKeyringsDialogAnsweredLateLeavesTheSessionWhereTheStoreSays) {
    struct Case {
        const char* name;
        std::vector<QByteArray> answers;
        bool inTheKeyring;
    };
    const std::vector<Case> cases{
        {"Cancel", {"cancel", "cancel"}, false},
        {"a password", {"password late keyring password", "continue"}, true},
    };
    for (const Case& answered : cases) {
        SCOPED_TRACE(answered.name);
        QTemporaryDir home;
        KeyringPrompter person;
        ASSERT_TRUE(person.ready);
        GnomeKeyring keyring(home.path());
        ASSERT_TRUE(keyring.running);
        KeychainTokenStore store;
        ASSERT_TRUE(store.save(kTokens)) << "the store returns while the keyring's dialog is open";
        EXPECT_EQ(FileTokenStore().load().token, kTokens.token) << "the session waits in the file";
        // Each key's job may ask again after a Cancel; the answers end when the store has its last answer.
        for (const QByteArray& answer : answered.answers) {
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return person.process.canReadLine() || !store.isWaiting(); }, kStartLimitMs));
            if (!person.process.canReadLine()) break;
            ASSERT_TRUE(person.nextLine().startsWith("prompting"));
            person.answer(answer);
        }
        ASSERT_TRUE(settled(store));
        if (answered.inTheKeyring) {
            EXPECT_EQ(store.describe(), "the credential store");
            EXPECT_TRUE(FileTokenStore().load().isEmpty());
            EXPECT_EQ(foundByANewStore().token, kTokens.token);
            EXPECT_EQ(filesHolding(kTokens.token.toUtf8(), home.path()), QStringList());
            ASSERT_TRUE(store.clear());
        } else {
            EXPECT_EQ(store.describe(), FileTokenStore().describe());
            EXPECT_EQ(FileTokenStore().load().token, kTokens.token);
            ASSERT_TRUE(FileTokenStore().clear());
        }
        ASSERT_TRUE(settled(store));
    }
}

// The program lets go of its store (a sign-out, the window closed) while the keyring's dialog is open: the answer
// that comes after reaches a job that is still alive, and the process lives on.
TEST(KeychainTokenStoreTest, AnAnswerAfterTheStoreIsGoneIsDropped) {
    QTemporaryDir home;
    KeyringPrompter person;
    ASSERT_TRUE(person.ready);
    GnomeKeyring keyring(home.path());
    ASSERT_TRUE(keyring.running);
    auto store = std::make_unique<KeychainTokenStore>();
    ASSERT_TRUE(store->save(kTokens));
    ASSERT_TRUE(person.nextLine().startsWith("prompting password"));
    store.reset();
    person.answer("password late keyring password");
    ASSERT_TRUE(person.nextLine().startsWith("prompting confirm"));
    person.answer("continue");
    EXPECT_EQ(FileTokenStore().load().token, kTokens.token) << "nothing was left to take the session out of the file";
    // The library runs one job at a time: this read answers after the jobs of the store that is gone.
    ASSERT_TRUE(FileTokenStore().clear());
    EXPECT_EQ(foundByANewStore().token, kTokens.token) << "the late answer's write landed in the keyring";
}

// A later run with the keyring locked: the store answers "nothing yet" at once; the session arrives once the
// person unlocks, however late, unless a sign-in came first: then the newer session stays and goes into the keyring.
TEST(KeychainTokenStoreTest, ALockedKeyringUnlockedLateHandsTheSessionOverUnlessASignInCameFirst) {
    const SessionTokens newer{QStringLiteral("session-token-newer"), QStringLiteral("refresh-token-newer")};
    for (const bool signInMeanwhile : {false, true}) {
        SCOPED_TRACE(signInMeanwhile ? "a sign-in while the dialog is open" : "only the unlock");
        QTemporaryDir home;
        const QByteArray password = "unlock me late";
        {
            GnomeKeyring signedIn(home.path(), password);
            ASSERT_TRUE(signedIn.running);
            KeychainTokenStore store;
            ASSERT_TRUE(store.save(kTokens));
            ASSERT_TRUE(settled(store));
            ASSERT_EQ(store.describe(), "the credential store");
        }
        KeyringPrompter person;
        ASSERT_TRUE(person.ready);
        GnomeKeyring locked(home.path());
        ASSERT_TRUE(locked.running);
        KeychainTokenStore store;
        SessionTokens arrived;
        store.onArrival([&arrived](const SessionTokens& found) { arrived = found; });
        EXPECT_TRUE(store.load().isEmpty()) << "nothing waits for the person";
        ASSERT_TRUE(person.nextLine().startsWith("prompting password"));
        if (signInMeanwhile) {
            ASSERT_TRUE(store.save(newer));
        }
        person.answer("password " + password);
        ASSERT_TRUE(settled(store));
        const SessionTokens expected = signInMeanwhile ? newer : kTokens;
        EXPECT_EQ(arrived.token, signInMeanwhile ? QString() : kTokens.token);
        EXPECT_EQ(foundByANewStore().token, expected.token);
        ASSERT_TRUE(store.clear());
        ASSERT_TRUE(settled(store));
    }
}

// Another program's entry in the same keyring, written and read as any Secret Service client does.
constexpr const char* kOtherService = "Another program";

void writeOtherProgramsEntry() {
    QKeychain::WritePasswordJob job(QString::fromLatin1(kOtherService));
    job.setAutoDelete(false);
    job.setKey(QStringLiteral("account"));
    job.setTextData(QStringLiteral("other-secret"));
    bool done = false;
    QObject::connect(&job, &QKeychain::Job::finished, [&done] { done = true; });
    job.start();
    ASSERT_TRUE(QTest::qWaitFor([&done] { return done; }, kStartLimitMs));
    ASSERT_EQ(job.error(), QKeychain::NoError) << job.errorString().toStdString();
}

QString otherProgramsEntry() {
    QKeychain::ReadPasswordJob job(QString::fromLatin1(kOtherService));
    job.setAutoDelete(false);
    job.setKey(QStringLiteral("account"));
    bool done = false;
    QObject::connect(&job, &QKeychain::Job::finished, [&done] { done = true; });
    job.start();
    EXPECT_TRUE(QTest::qWaitFor([&done] { return done; }, kStartLimitMs));
    return job.textData();
}

// A session left in the keyring by one run and in the file by a later one (whose keyring had not answered).
void leaveASessionInBoth(const QString& home, const QByteArray& password) {
    GnomeKeyring keyring(home, password);
    ASSERT_TRUE(keyring.running);
    KeychainTokenStore store;
    ASSERT_TRUE(store.save(kTokens));
    ASSERT_TRUE(settled(store));
    ASSERT_EQ(store.describe(), "the credential store");
    writeOtherProgramsEntry();
    ASSERT_TRUE(FileTokenStore().save(kTokens));
}

// The uninstall's step as the user: the session leaves the keyring and the file; another program's entry stays.
TEST(SessionRemovalTest, TheSessionLeavesTheKeyringAndTheFileAndOtherProgramsEntriesStay) {
    QTemporaryDir home;
    const QByteArray password = "removal keyring password";
    leaveASessionInBoth(home.path(), password);
    GnomeKeyring keyring(home.path(), password);
    ASSERT_TRUE(keyring.running);

    EXPECT_TRUE(SessionRemoval::removeFromThisMachine(std::chrono::milliseconds(kStartLimitMs)));
    EXPECT_FALSE(QFile::exists(FileTokenStore::defaultPath()));
    EXPECT_TRUE(foundByANewStore().isEmpty()) << "the keyring still holds the session";
    EXPECT_EQ(otherProgramsEntry(), "other-secret");
}

// A locked keyring at removal: the file goes and the log says what to do.
TEST(SessionRemovalTest, ALockedKeyringIsNamedInTheLogAndTheFileStillGoes) {
    QTemporaryDir home;
    const QByteArray password = "locked at removal";
    leaveASessionInBoth(home.path(), password);
    KeyringPrompter person;
    ASSERT_TRUE(person.ready);
    GnomeKeyring locked(home.path());
    ASSERT_TRUE(locked.running);
    const ProgramLog log;

    EXPECT_FALSE(SessionRemoval::removeFromThisMachine(std::chrono::seconds(2)));
    EXPECT_FALSE(QFile::exists(FileTokenStore::defaultPath()));
    const QString text = log.text();
    EXPECT_TRUE(text.contains("The credential store did not answer within 2 s")) << text.toStdString();
    EXPECT_TRUE(text.contains("secret-tool clear server Quillmere")) << text.toStdString();
    EXPECT_FALSE(text.contains(kTokens.token)) << text.toStdString();

    // The unlock answers the step's read after the step gave up: the process lives, and the entries the log named
    // are there for the person to remove.
    ASSERT_TRUE(person.nextLine().startsWith("prompting password"));
    person.answer("password " + password);
    EXPECT_EQ(foundByANewStore().token, kTokens.token);
    KeychainTokenStore store;
    ASSERT_TRUE(store.clear());
    ASSERT_TRUE(settled(store));
}

}  // namespace

int main(int argc, char** argv) { return runTestsOnPrivateSessionBus<QCoreApplication>(argc, argv, busAddress); }
