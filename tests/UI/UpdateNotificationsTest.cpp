// The window's update wiring over an in-memory helper, for a program that is not an installed one: a click on a
// tray notice starts the manual check, which explains that this build is not updated.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include "FakeHelperWrapper.h"
#include "FakeLinkClock.h"
#include "ISession.h"
#include "IsolatedAppEnvironment.h"
#include "MainApp.h"
#include "UI/Overlays/NoticeBanner.h"
#include "UI/Tray/SystemTrayManager.h"
#include "UI/UIController.h"
#include "Update/UpdateManager.h"

namespace {

class SignedOutSession : public ISession {
public:
    bool isLoggedIn() const override { return false; }
    QString getUserId() const override { return {}; }
    void clearTokens() override {}
    void setTokens(const QString&, const QString&) override {}
};

TEST(UpdateNotificationsTest, ATrayNoticeClickInABuildThatIsNotInstalledExplainsWhyNothingIsChecked) {
    IsolatedAppEnvironment environment;
    QSettings().setValue("deviceMode", "client");
    QSettings().setValue("preventSleep", false);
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
    MainApp app(std::move(world));
    UIController window(&app);
    ASSERT_NE(window.getUpdateManager(), nullptr);
    EXPECT_FALSE(window.getUpdateManager()->isInitialized());
    EXPECT_FALSE(window.getUpdateManager()->isAutoCheckRunning());

    emit window.getSystemTrayManager()->notificationClicked();
    const auto notices = window.mainWindow()->findChildren<QWidget*>(NoticeBanner::kObjectName);
    ASSERT_EQ(notices.size(), 1);
    QStringList texts;
    for (QLabel* label : notices[0]->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.join(' ').contains("Updates are not available in development builds."));
    EXPECT_EQ(window.getUpdateDialog(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
