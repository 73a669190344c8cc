// Update notices shown by a real notification daemon (dunst on a virtual display and a private session bus):
// the notice appears, the user's click on it comes back as a request, and a withdrawn notice leaves the screen.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "Platform/PlatformNotificationManager.h"
#include "support/PrivateSessionBus.h"
#include "support/VirtualDisplay.h"

namespace {

// What dunstctl reports (it asks the daemon over the session bus).
QString dunstctl(const QStringList& arguments) {
    QProcess control;
    control.start("dunstctl", arguments);
    control.waitForFinished(10000);
    return QString::fromUtf8(control.readAllStandardOutput());
}

// Once dunst has answered a later call, its answer to the notice has reached the manager.
void awaitDaemonReplies() {
    QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", "GetServerInformation"),
        QDBus::Block, 10000);
    QCoreApplication::processEvents();
}

int displayedNotices() {
    const auto match = QRegularExpression(R"(Currently displayed:\s*(\d+))").match(dunstctl({"count"}));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// One daemon for all the tests: each leaves no notice behind.
class PlatformNotificationDaemonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // An empty configuration: dunst's defaults, never the machine's or the user's.
        configDirectory = new QTemporaryDir;
        QFile config(configDirectory->filePath("dunstrc"));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.close();
        daemon = new QProcess;
        daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        daemon->start("dunst", {"-config", config.fileName()});
    }
    static void TearDownTestSuite() {
        daemon->terminate();
        if (!daemon->waitForFinished(10000)) daemon->kill();
        delete daemon;
        delete configDirectory;
    }
    void SetUp() override {
        ASSERT_TRUE(daemon->waitForStarted(10000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return manager.isAvailable() && displayedNotices() == 0; }, 20000))
            << "dunst did not take the name";
    }

    static inline QTemporaryDir* configDirectory = nullptr;
    static inline QProcess* daemon = nullptr;
    PlatformNotificationManager manager;
};

TEST_F(PlatformNotificationDaemonTest, TheDaemonShowsTheNoticeAndReportsAClickOnIt) {
    QSignalSpy body(&manager, &PlatformNotificationManager::notificationBodyClicked);
    manager.showUpdateNotification("2.1.0", false);
    ASSERT_TRUE(QTest::qWaitFor([] { return displayedNotices() == 1; }, 20000));
    awaitDaemonReplies();
    dunstctl({"action", "0"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return body.count() == 1; }, 20000));
    manager.clearUpdateNotification();  // dunst leaves a notice up after its action
}

TEST_F(PlatformNotificationDaemonTest, AWithdrawnNoticeLeavesTheScreen) {
    manager.showUpdateNotification("2.1.0", true);
    ASSERT_TRUE(QTest::qWaitFor([] { return displayedNotices() == 1; }, 20000));
    awaitDaemonReplies();
    manager.clearUpdateNotification();
    EXPECT_TRUE(QTest::qWaitFor([] { return displayedNotices() == 0; }, 20000));
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    VirtualDisplay display;
    PrivateSessionBus bus(PrivateSessionBus::Services::None);
    if (display.display.isEmpty() || bus.address.isEmpty()) {
        fprintf(stderr, "Xvfb or dbus-daemon did not start\n");
        return 1;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
