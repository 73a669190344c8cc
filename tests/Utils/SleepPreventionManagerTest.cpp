// Sleep prevention against a stand-in for logind on a private D-Bus bus.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include "IsolatedAppEnvironment.h"
#include "Utils/SleepPreventionManager.h"

namespace {

// The entry HeldLocks returns for the manager's lock. Tests compare with a list of exactly one
// such entry, so a second lock would fail them as well as a missing one.
constexpr const char* kLock = "sleep:idle block";

class SleepPreventionManagerTest : public ::testing::Test {
protected:
    // The bus stays up until the test process ends (StopPrivateBus): the program connects to its system bus once
    // a process, and that connection does not follow a bus started again in its place.
    static void SetUpTestSuite() {
        // busDaemon is set as soon as its process object exists, so a later call returns here even
        // if the first start failed. In that case ready is still false and SetUp fails each test.
        if (busDaemon) return;
        // Runs before any fixture object exists, so the application object that QProcess and the
        // wait below need is made here.
        IsolatedAppEnvironment::ensureCoreApplication();
        directory = new QTemporaryDir();
        const QString socket = directory->path() + "/bus";
        QFile config(directory->path() + "/bus.conf");
        config.open(QIODevice::WriteOnly);
        config.write(
            QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>custom</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow receive_sender=\"*\"/><allow own=\"*\"/>"
                           "<allow user=\"*\"/></policy></busconfig>\n")
                .arg(socket)
                .toUtf8());
        config.close();
        busDaemon = new QProcess();
        // With --nofork the daemon stays this QProcess's own child, so killing it in
        // stopPrivateBus ends the bus itself.
        busDaemon->start("dbus-daemon", {"--nofork", "--nopidfile", "--config-file=" + config.fileName()});
        // The socket file is taken as the sign that the bus is up. After 10 seconds without it,
        // logind stays null and ready stays false.
        if (!QTest::qWaitFor([&] { return QFile::exists(socket); }, 10000)) return;
        address = "unix:path=" + socket;
        // The program's system bus is this private one.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
        // Started only once the bus is there, since it gets the address as an argument. Its first
        // output counts as the sign that it is ready.
        logind = new QProcess();
        // Debian's python3, which has python3-dbus and python3-gi.
        logind->start("/usr/bin/python3", {QUILLMERE_FAKE_LOGIND, address});
        // A failure here fails every test in SetUp (gtest would only skip them).
        ready = logind->waitForReadyRead(10000);
    }

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running. logind is null when the bus
        // itself did not come up, hence the check before reading its error output.
        ASSERT_TRUE(ready) << "the private bus or the stand-in for logind did not start: "
                           << (logind ? logind->readAllStandardError().toStdString() : std::string());
    }

public:
    static void stopPrivateBus() {
        for (QProcess** process : {&logind, &busDaemon}) {
            if (!*process) continue;
            (*process)->kill();
            (*process)->waitForFinished();
            delete *process;
            *process = nullptr;
        }
        delete directory;
        directory = nullptr;
        ready = false;
    }

protected:
    // Asks the bus and not the manager, so tests see what the logind side holds. An error reply
    // yields an empty list, which would satisfy isEmpty(), so the validity check records the
    // failure first.
    QStringList heldLocks() const {
        QDBusInterface manager("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               QDBusConnection::systemBus());
        const QDBusReply<QStringList> reply = manager.call("HeldLocks");
        EXPECT_TRUE(reply.isValid()) << reply.error().message().toStdString();
        return reply.value();
    }

    IsolatedAppEnvironment environment;
    static inline QTemporaryDir* directory = nullptr;
    static inline QProcess* busDaemon = nullptr;
    static inline QProcess* logind = nullptr;
    static inline QString address;
    static inline bool ready = false;
};

// A global environment is torn down after the tests of the whole program, not after one suite,
// which gives the bus its required lifetime.
class StopPrivateBus : public ::testing::Environment {
public:
    void TearDown() override { SleepPreventionManagerTest::stopPrivateBus(); }
};
// The initializer registers the environment before main runs the tests. gtest owns the object, so
// nothing here deletes it.
const auto* const stopPrivateBus = ::testing::AddGlobalTestEnvironment(new StopPrivateBus);

TEST_F(SleepPreventionManagerTest, FirstRunInServerModeHoldsTheLockUntilClientModeReleasesIt) {
    SleepPreventionManager manager;
    // Watches from before initializeForMode, so the switch on and the switch off make the two
    // changes counted below.
    QSignalSpy changes(&manager, &SleepPreventionManager::preventSleepStateChanged);
    manager.initializeForMode("server");
    EXPECT_TRUE(manager.isEnabled());
    EXPECT_EQ(heldLocks(), QStringList{kLock});
    EXPECT_TRUE(QSettings().value("preventSleep").toBool());

    manager.applyModeDefault(false);
    EXPECT_TRUE(heldLocks().isEmpty());
    EXPECT_FALSE(QSettings().value("preventSleep").toBool());
    ASSERT_EQ(changes.count(), 2);
    EXPECT_FALSE(changes.last().at(0).toBool());

    // Each record names the file and the line that made it.
    const QRegularExpression source(R"(\[SleepPreventionManager\.cpp:([1-9]\d*)\] )");
    // Equal line numbers collapse in the set, so five records give a size of 5 only if their lines
    // all differ.
    QSet<int> lines;
    for (const char* record : {"Sleep prevention setting not found", "Sleep prevention initialized for server mode",
                               "Idle sleep prevention activated", "Sleep prevention automatically disabled",
                               "Idle sleep prevention deactivated"}) {
        SCOPED_TRACE(record);
        const QString log = environment.currentLog();
        const qsizetype at = log.indexOf(QLatin1String(record));
        ASSERT_GE(at, 0);
        // Cuts out what precedes the record on its line. With a newline at 40 and the record at
        // 100 this is mid(41, 59); on the first line lastIndexOf gives -1 and the cut starts at 0.
        const QString line = log.mid(log.lastIndexOf('\n', at) + 1, at - log.lastIndexOf('\n', at) - 1);
        const QRegularExpressionMatch match = source.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        lines.insert(match.captured(1).toInt());
    }
    EXPECT_EQ(lines.size(), 5) << "records from different lines name the same one";
}

TEST_F(SleepPreventionManagerTest, RepeatedValuesTakeOneLockAndAStoredPreferenceWins) {
    // Stored before the manager exists, so this is not a first run and the server default must not
    // replace it.
    QSettings().setValue("preventSleep", false);
    SleepPreventionManager manager;
    manager.initializeForMode("server");
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_TRUE(heldLocks().isEmpty());
    manager.setEnabled(true);
    // The second call must not take another lock: the list would then hold two entries.
    manager.setEnabled(true);
    EXPECT_EQ(heldLocks(), QStringList{kLock});
    manager.setEnabled(false);
    EXPECT_TRUE(heldLocks().isEmpty());
}

TEST_F(SleepPreventionManagerTest, ADestroyedManagerReleasesItsLockAndTheNextOneRestoresIt) {
    {
        // The inner scope ends the manager's life before the next check. Its lock must go while
        // the stored preference remains.
        SleepPreventionManager manager;
        manager.initializeForMode("server");
        EXPECT_EQ(heldLocks().size(), 1);
    }
    EXPECT_TRUE(heldLocks().isEmpty());
    // initializeForMode is not called here: the stored preference alone makes the constructor take
    // the lock.
    SleepPreventionManager restored;
    EXPECT_TRUE(restored.isEnabled());
    EXPECT_EQ(heldLocks(), QStringList{kLock});
    EXPECT_TRUE(restored.isPreventing());
}

TEST_F(SleepPreventionManagerTest, ModeTextOtherThanServerCountsAsClient) {
    SleepPreventionManager manager;
    // The mode text is compared with regard to case, so a capital S does not select server mode.
    manager.initializeForMode("Server");
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_TRUE(heldLocks().isEmpty());
}

}  // namespace
