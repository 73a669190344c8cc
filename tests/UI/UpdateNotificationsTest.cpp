// The window's update wiring over an in-memory helper: what each report of the update manager shows (the
// critical dialog, a desktop or tray notice, the reminder with its snooze, nothing while the helper starts),
// the clicks on notices and the banner, the developer previews, a critical version on our own service, and
// for a program that is not an installed one the manual check's explanation.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "FakeHelperWrapper.h"
#include "FakeLinkClock.h"
#include "IsolatedAppEnvironment.h"
#include "MainApp.h"
#include "UI/Dialogs/UpdateDialog.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/Overlays/NoticeBanner.h"
#include "UI/Settings/DeviceSettingsScreen.h"
#include "UI/Tray/SystemTrayManager.h"
#include "UI/UIController.h"
#include "UI/Widgets/UpdateBanner.h"
#include "Update/UpdateManager.h"
#include "UpdateFeedLab.h"
#include "UpdatePackageLab.h"
#include "support/FakeHelperWorld.h"
#include "support/PrivateBusTestMain.h"
#include "support/StandInNotificationService.h"

namespace {

QString busAddress;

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
        app = std::make_unique<MainApp>(QuillmereTest::fakeHelperWorld(false));
        window = std::make_unique<UIController>(app.get());
    }
    // An installed program's manager; unless given a feed it is never asked, and the tests play its reports.
    UpdateManager* attachInstalledManager(const QString& feedUrl = "http://127.0.0.1:9/updates",
                                          const QString& channel = "linux-release") {
        UpdateManager::Options options;
        options.feedUrl = QUrl(feedUrl);
        options.channel = channel;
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
    // Without a tray on the offscreen platform, a balloon only leaves this line.
    int trayNotices() const {
        return environment.countInLog("Cannot display notification 'Update Available' - system tray not available");
    }
    static QStringList visibleButtons(QWidget* widget) {
        QStringList texts;
        for (QPushButton* button : widget->findChildren<QPushButton*>()) {
            if (button->isVisibleTo(widget)) texts << button->text();
        }
        return texts;
    }

    IsolatedAppEnvironment environment;
    QTemporaryDir install;
    std::unique_ptr<MainApp> app;
    std::unique_ptr<UIController> window;
};

TEST_F(UpdateNotificationsTest, ACriticalUpdateOpensTheDialogAsASheetWithTheBannerAndTheSettingsRow) {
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
    DeviceSettingsScreen* settings = window->deviceSettingsScreen();
    ASSERT_NE(settings, nullptr);
    auto* row = settings->findChild<QLabel*>("settingsUpdateAvailable");
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->isVisibleTo(settings));
    EXPECT_EQ(row->text(), "Update Available: Version 2.0.1");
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
    // Binding the snooze to the reminder's version leaves its report to analytics in place.
    EXPECT_EQ(environment.countInLog("Analytics: Update dialog action - action: snooze,"), 1);
}

// A check the window starts is no "check_again"; only the person's "Try Again" is.
TEST_F(UpdateNotificationsTest, OnlyTryAgainIsReportedAsCheckingAgain) {
    makeWindow();
    attachInstalledManager();
    window->onCheckForUpdatesRequested();
    UpdateDialog* dialog = window->getUpdateDialog();
    ASSERT_NE(dialog, nullptr);
    // Nobody serves the feed: the check ends on the error page.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->page() == UpdateDialog::Page::Error; }, 30000));
    EXPECT_EQ(environment.countInLog("action: check_again,"), 0);
    QPushButton* tryAgain = nullptr;
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == "Try Again") tryAgain = button;
    ASSERT_NE(tryAgain, nullptr);
    tryAgain->click();
    EXPECT_EQ(environment.countInLog("action: check_again,"), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->page() == UpdateDialog::Page::Error; }, 30000));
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
    window->handleHelperInitialized();
    EXPECT_EQ(notices("2.0.2"), 1) << "a report is replayed once";
}

// The helper screen's install request opens the dialog the window already keeps: a second one would act on the
// same update beside it.
TEST_F(UpdateNotificationsTest, TheHelperScreensInstallRequestOpensTheOneDialog) {
    makeWindow();
    UpdateManager* manager = attachInstalledManager();
    emit manager->updateAvailable("2.0.1", true, true);
    UpdateDialog* dialog = window->getUpdateDialog();
    ASSERT_NE(dialog, nullptr);
    emit window->helperInitializationScreen()->installUpdateRequested();
    EXPECT_EQ(window->getUpdateDialog(), dialog);
    EXPECT_EQ(window->mainWindow()->findChildren<UpdateDialog*>().size(), 1);
}

TEST_F(UpdateNotificationsTest, ABannerClickDuringTheDownloadOpensTheDialogOnItsProgress) {
    makeWindow();
    UpdateManager* manager = attachInstalledManager();
    emit manager->updateAvailable("2.0.1", false, false);
    emit manager->downloadProgress(40);
    emit window->getUpdateBanner()->clicked(UpdateBanner::ClickSource::Button);
    UpdateDialog* dialog = window->getUpdateDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->page(), UpdateDialog::Page::Downloading);
    emit manager->updateDownloaded("2.0.1");
    EXPECT_TRUE(window->getUpdateBanner()->isReadyToInstall());
    EXPECT_EQ(dialog->page(), UpdateDialog::Page::Ready);

    // Put off from the ready page: analytics hears the choice to install later.
    QPushButton* later = nullptr;
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == "Install Later") later = button;
    ASSERT_NE(later, nullptr);
    later->click();
    EXPECT_EQ(environment.countInLog("Analytics: Update dialog action - action: install_later,"), 1);
}

// A button that ends the program (install) must still be reported: the report goes before the manager acts.
TEST_F(UpdateNotificationsTest, EachButtonIsReportedBeforeTheManagerActsOnIt) {
    makeWindow();
    UpdateManager* manager = attachInstalledManager();
    emit manager->updateAvailable("2.0.1", true, true);
    UpdateDialog* dialog = window->getUpdateDialog();
    ASSERT_NE(dialog, nullptr);
    const struct {
        const char* button;
        const char* action;
        void (*showPage)(UpdateDialog*);
    } cases[] = {
        {"Download", "download", [](UpdateDialog* d) { d->showUpdateAvailable("2.0.1", true); }},
        {"Install and Restart Quillmere", "install", [](UpdateDialog* d) { d->showReadyToInstall("2.0.1", true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        c.showPage(dialog);
        // The version is the dialog's; the manager has none.
        const QString reported =
            QStringLiteral("Analytics: Update dialog action - action: %1, version: 2.0.1").arg(c.action);
        // The manager, never having found this update, answers at once with an error.
        int reportsWhenTheManagerActed = -1;
        const auto probe = QObject::connect(manager, &UpdateManager::updateError,
                                            [&] { reportsWhenTheManagerActed = environment.countInLog(reported); });
        QPushButton* button = nullptr;
        for (QPushButton* candidate : dialog->findChildren<QPushButton*>())
            if (candidate->text() == c.button && candidate->isVisibleTo(dialog)) button = candidate;
        ASSERT_NE(button, nullptr) << visibleButtons(dialog).join(", ").toStdString();
        button->click();
        QObject::disconnect(probe);
        EXPECT_EQ(reportsWhenTheManagerActed, 1) << "the manager acted before the choice was reported";
    }
}

TEST_F(UpdateNotificationsTest, ATrayNoticeClickInABuildThatIsNotInstalledExplainsWhyNothingIsChecked) {
    makeWindow();
    ASSERT_NE(window->getUpdateManager(), nullptr);
    EXPECT_FALSE(window->getUpdateManager()->isInitialized());
    // Said once, with the reason, as the manager's failure to start.
    const QString reason = "Failed to initialize UpdateManager: this program does not run from an install";
    EXPECT_EQ(environment.countInLog(reason), 1) << environment.currentLog().toStdString();
    EXPECT_EQ(environment.countInLog("[ERROR] [MainThread] " + reason), 1);
    // Beside it the feed the manager would use.
    EXPECT_EQ(environment.countInLog("Using default update URL: "), 1);
    emit window->getSystemTrayManager()->notificationClicked();
    const auto shown = window->mainWindow()->findChildren<QWidget*>(NoticeBanner::kObjectName);
    ASSERT_EQ(shown.size(), 1);
    QStringList texts;
    for (QLabel* label : shown[0]->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.join(' ').contains("Updates are not available in development builds."));
    EXPECT_EQ(window->getUpdateDialog(), nullptr);
}

// Support reads in the log whether this program looks for updates by itself, and why not.
TEST_F(UpdateNotificationsTest, TheLogSaysWhetherUpdatesAreLookedForInTheBackground) {
    makeWindow();
    EXPECT_EQ(environment.countInLog("Update system not available (development build)"), 1);
    attachInstalledManager();
    EXPECT_EQ(environment.countInLog("Background update checking disabled by user"), 1);
    QSettings().setValue("autoCheckUpdates", true);
    attachInstalledManager();
    EXPECT_EQ(environment.countInLog("Background update checking enabled (every 4 hours)"), 1);
}

TEST_F(UpdateNotificationsTest, NoticesGoToTheDesktopsServiceAndAClickOnOneStartsTheCheck) {
    StandInNotificationService service(busAddress);
    ASSERT_TRUE(service.registered);
    makeWindow();
    UpdateManager* manager = attachInstalledManager();
    // Both the notice itself and its "Update Now" start a manual check and withdraw the notice.
    const struct {
        QString version;
        QString action;
    } cases[] = {{"2.0.1", "default"}, {"2.0.2", "update-now"}};
    int checks = 0;
    for (const auto& c : cases) {
        const qsizetype before = service.notices().size();
        emit manager->updateAvailable(c.version, false, true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return service.notices().size() == before + 1; }, 10000));
        const RecordedNotice notice = service.notices().constLast();
        EXPECT_EQ(notice.body, QStringLiteral("Quillmere version %1 is now available.").arg(c.version));
        StandInNotificationService::settle();
        service.click(notice.id, c.action);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return environment.countInLog("UpdateDialog for manual check") > checks; }, 10000))
            << c.action.toStdString();
        checks = environment.countInLog("UpdateDialog for manual check");
        EXPECT_TRUE(QTest::qWaitFor([&] { return service.closedIds().contains(notice.id); }, 10000));
        // The check asks a feed nobody serves; it ends before the next step, and before the program does.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->getUpdateDialog()->hasCheckInProgress(); }, 30000));
    }
    EXPECT_EQ(trayNotices(), 0);
    // A critical version is told on the desktop too, besides its dialog.
    emit manager->updateAvailable("2.0.3", true, true);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return service.notices().constLast().summary == "Critical Update Available"; }, 10000));
    EXPECT_EQ(service.notices().constLast().hints.value("urgency").toInt(), 2);
}

TEST_F(UpdateNotificationsTest, WithoutANotificationServiceOrWhenItRefusesTheNoticeIsATrayBalloon) {
    makeWindow();
    UpdateManager* manager = attachInstalledManager();
    emit manager->updateAvailable("2.0.1", false, true);
    EXPECT_EQ(trayNotices(), 1);
    // No tray to show the balloon either, as here: the window's update banner is the news, with no notice besides.
    ASSERT_NE(window->getUpdateBanner(), nullptr);
    EXPECT_EQ(window->getUpdateBanner()->version(), "2.0.1");
    EXPECT_TRUE(window->mainWindow()->findChildren<QWidget*>(NoticeBanner::kObjectName).isEmpty());

    StandInNotificationService service(busAddress);
    service.setRefusing(true);
    emit manager->updateAvailable("2.0.2", false, true);
    EXPECT_EQ(notices("2.0.2"), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return trayNotices() == 2; }, 10000));
}

TEST_F(UpdateNotificationsTest, TheDeveloperSwitchesPreviewTheNoticeTheReminderAndTheBanner) {
    makeWindow();
    DeviceSettingsScreen* settings = window->deviceSettingsScreen();
    ASSERT_NE(settings, nullptr);

    emit settings->debugTestUpdateNotificationRequested();  // no notification service: a balloon
    EXPECT_EQ(trayNotices(), 1);
    {
        StandInNotificationService service(busAddress);
        emit settings->debugTestUpdateNotificationRequested();
        ASSERT_TRUE(QTest::qWaitFor([&] { return service.notices().size() == 1; }, 10000));
        EXPECT_EQ(service.notices()[0].body, "Quillmere version 99.99.99 (debug) is now available.");
    }

    // The reminder's snooze is only logged; the version's notice state is not touched.
    emit settings->debugTestSnoozeDialogRequested();
    UpdateDialog* dialog = window->getUpdateDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->page(), UpdateDialog::Page::Reminder);
    emit dialog->snoozed(3);
    EXPECT_EQ(environment.countInLog("UIController: Debug - snooze selected: 3 day(s)"), 1);
    EXPECT_FALSE(QSettings().contains("update/snoozedUntil"));
    delete dialog;  // the banner gives way while the dialog is up

    // The critical banner for ten seconds.
    emit settings->debugShowBlockingUpdateOverlayRequested();
    UpdateBanner* banner = window->getUpdateBanner();
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->isVisibleTo(window->mainWindow()));
    EXPECT_TRUE(banner->isCritical());
    EXPECT_EQ(banner->version(), "99.99.99 (debug)");
    auto* timer = window->findChild<QTimer*>(UIController::kBannerPreviewTimerName);
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 10000);
    timer->start(0);  // let the ten seconds run out now
    ASSERT_TRUE(QTest::qWaitFor([&] { return !banner->isVisibleTo(window->mainWindow()); }, 10000));
    EXPECT_EQ(environment.countInLog("UIController: Debug - update banner auto-hidden"), 1);
}

// The whole road from our own service: its feed offers a critical version and the automatic check alone
// brings up the dialog's critical page, which offers nothing but the download.
TEST_F(UpdateNotificationsTest, ACriticalVersionOnTheServiceOpensTheDialogByItself) {
    UpdateFeedLab lab;
    const QString error = lab.start();
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    UpdateAsset critical = lab.listedAsset();
    critical.notesMarkdown = "critical: closes a hole in the tunnel set-up";
    lab.publish("critical", "critical.zip", UpdatePackageLab::readFile(lab.packagePath()), critical);

    makeWindow();
    UpdateManager* manager = attachInstalledManager(lab.feedBase(), "critical");
    ASSERT_EQ(window->getUpdateDialog(), nullptr);
    manager->startAutoCheck(240);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->getUpdateDialog() != nullptr; }, 60000));
    UpdateDialog* dialog = window->getUpdateDialog();
    EXPECT_EQ(dialog->page(), UpdateDialog::Page::Critical);
    EXPECT_TRUE(dialog->isCritical());
    EXPECT_TRUE(dialog->isEmbedded());
    EXPECT_EQ(visibleButtons(dialog), QStringList{"Download"});
    ASSERT_NE(window->getUpdateBanner(), nullptr);
    EXPECT_EQ(window->getUpdateBanner()->version(), UpdateFeedLab::kVersion);
    manager->stopAutoCheck();
}

}  // namespace

int main(int argc, char** argv) { return runTestsOnPrivateSessionBus<QApplication>(argc, argv, busAddress); }
