// The window's update wiring over an in-memory helper: what each report of the update manager shows (the
// critical dialog, a tray notice, the reminder with its snooze, nothing while the helper starts), the banner
// click, and for a program that is not an installed one the manual check's explanation.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "FakeHelperWrapper.h"
#include "FakeLinkClock.h"
#include "ISession.h"
#include "IsolatedAppEnvironment.h"
#include "MainApp.h"
#include "UI/Dialogs/UpdateDialog.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/Overlays/NoticeBanner.h"
#include "UI/Tray/SystemTrayManager.h"
#include "UI/UIController.h"
#include "UI/Widgets/UpdateBanner.h"
#include "Update/UpdateManager.h"

namespace {

class SignedOutSession : public ISession {
public:
    bool isLoggedIn() const override { return false; }
    QString getUserId() const override { return {}; }
    void clearTokens() override {}
    void setTokens(const QString&, const QString&) override {}
};

class UpdateNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        QSettings().setValue("deviceMode", "client");
        QSettings().setValue("preventSleep", false);
        QSettings().setValue("autoCheckUpdates", false);
    }
    void makeWindow() {
        window.reset();
        app.reset();
        MainAppEnvironment world;
        world.makeWrapper = [](auto store, auto addresses) {
            return std::make_unique<QuillmereTest::FakeHelperWrapper>(store, addresses);
        };
        world.makeSession = [](QObject*) -> ISession* { return new SignedOutSession(); };
        world.now = [] { return MainAppEnvironment::Clock::now(); };
        world.sleep = [](std::chrono::milliseconds) {};
        world.helperPath = "/opt/program/QuillmereHelper";
        world.needsServiceUpdate = [](const std::string&) { return false; };
        world.runElevated = [](const std::vector<std::string>&, int*, long long) { return false; };
        world.reinstallService = [](const std::string&, bool*) { return true; };
        world.openBrowser = [](const QUrl&) { return true; };
        world.withUserInterface = false;
        world.timerClock = std::make_shared<FakeLinkClock>();
        app = std::make_unique<MainApp>(std::move(world));
        window = std::make_unique<UIController>(app.get());
    }
    // An installed program's manager whose feed is never asked: the tests play its reports.
    UpdateManager* attachInstalledManager() {
        UpdateManager::Options options;
        options.feedUrl = QUrl("http://127.0.0.1:9/updates");
        options.channel = "linux-release";
        options.currentVersion = "2.0.0";
        options.installRoot = install.path();
        options.clock = std::make_shared<FakeLinkClock>();
        auto* manager = new UpdateManager(options, window.get());
        window->attachUpdateManager(manager);
        return manager;
    }
    int notices(const QString& version) const {
        return environment.countInLog(QStringLiteral("Notified user about version %1").arg(version));
    }

    IsolatedAppEnvironment environment;
    QTemporaryDir install;
    std::unique_ptr<MainApp> app;
    std::unique_ptr<UIController> window;
};

TEST_F(UpdateNotificationsTest, ACriticalUpdateOpensTheDialogAsASheetWithTheBanner) {
    makeWindow();
    UpdateManager* manager = attachInstalledManager();
    emit manager->updateAvailable("2.0.1", true, true);
    UpdateDialog* dialog = window->getUpdateDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isEmbedded());
    EXPECT_EQ(dialog->page(), UpdateDialog::Page::Critical);
    ASSERT_NE(window->getUpdateBanner(), nullptr);
    EXPECT_TRUE(window->getUpdateBanner()->isCritical());
    EXPECT_EQ(notices("2.0.1"), 0);
}

TEST_F(UpdateNotificationsTest, ABackgroundReportIsATrayNoticeAndTheFourthTheReminderWhoseSnoozeIsStored) {
    QSettings().setValue("update/lastNotifiedVersion", "2.0.1");
    QSettings().setValue("update/lastNotificationTime", QDateTime::currentDateTime().addSecs(-3600));
    QSettings().setValue("update/firstNotificationTimeForVersion", QDateTime::currentDateTime().addDays(-1));
    QSettings().setValue("update/dismissCount", 2);
    makeWindow();
    UpdateManager* manager = attachInstalledManager();
    emit manager->updateAvailable("2.0.1", false, true);  // the first after launch: notice 3
    EXPECT_EQ(notices("2.0.1"), 1);
    EXPECT_EQ(window->getUpdateDialog(), nullptr);
    emit manager->updateAvailable("2.0.1", false, true);  // an hour later at most: skipped
    EXPECT_EQ(notices("2.0.1"), 1);

    QSettings().setValue("update/lastNotificationTime", QDateTime::currentDateTime().addDays(-1));
    makeWindow();  // started again: notice 4 is the reminder
    manager = attachInstalledManager();
    emit manager->updateAvailable("2.0.1", false, true);
    UpdateDialog* dialog = window->getUpdateDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->page(), UpdateDialog::Page::Reminder);
    QPushButton* remind = nullptr;
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == "Remind Me Later...") remind = button;
    }
    ASSERT_NE(remind, nullptr);
    ASSERT_NE(remind->menu(), nullptr);
    for (QAction* action : remind->menu()->actions()) {
        if (action->text() == "In 3 Days") action->trigger();
    }
    const QDateTime until = QSettings().value("update/snoozedUntil").toDateTime();
    EXPECT_LE(qAbs(until.secsTo(QDateTime::currentDateTime().addDays(3))), 60);
    EXPECT_EQ(QSettings().value("update/dismissCount").toInt(), 0);
}

TEST_F(UpdateNotificationsTest, NothingIsShownWhileTheHelperStartsAndTheLastReportFollowsOnce) {
    makeWindow();
    UpdateManager* manager = attachInstalledManager();
    window->showHelperInitializationScreen();
    emit manager->updateAvailable("2.0.1", false, true);
    emit manager->updateAvailable("2.0.2", false, true);
    EXPECT_EQ(notices("2.0.1") + notices("2.0.2"), 0);
    window->handleHelperInitialized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return notices("2.0.2") == 1; }, 10000));
    EXPECT_EQ(notices("2.0.1"), 0);
    emit window->helperInitializationScreen()->helperConnectionEstablished();
    EXPECT_EQ(notices("2.0.2"), 1);
}

TEST_F(UpdateNotificationsTest, ABannerClickDuringTheDownloadOpensTheDialogOnItsProgress) {
    makeWindow();
    UpdateManager* manager = attachInstalledManager();
    emit manager->updateAvailable("2.0.1", false, false);
    emit manager->downloadProgress(40);
    emit window->getUpdateBanner()->clicked();
    UpdateDialog* dialog = window->getUpdateDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->page(), UpdateDialog::Page::Downloading);
    emit manager->updateDownloaded("2.0.1");
    EXPECT_TRUE(window->getUpdateBanner()->isReadyToInstall());
    EXPECT_EQ(dialog->page(), UpdateDialog::Page::Ready);
}

TEST_F(UpdateNotificationsTest, ATrayNoticeClickInABuildThatIsNotInstalledExplainsWhyNothingIsChecked) {
    makeWindow();
    ASSERT_NE(window->getUpdateManager(), nullptr);
    EXPECT_FALSE(window->getUpdateManager()->isInitialized());
    emit window->getSystemTrayManager()->notificationClicked();
    const auto shown = window->mainWindow()->findChildren<QWidget*>(NoticeBanner::kObjectName);
    ASSERT_EQ(shown.size(), 1);
    QStringList texts;
    for (QLabel* label : shown[0]->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.join(' ').contains("Updates are not available in development builds."));
    EXPECT_EQ(window->getUpdateDialog(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
