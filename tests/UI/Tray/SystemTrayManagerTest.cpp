// The tray on a real X display with a real tray host (trayer): the icon docks, its tool tip follows the
// tunnel, the menu acts, balloons show, a click brings the window back, and without a host the icon waits.
#include <gmock/gmock.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include "UI/Onboarding/LoginScreen.h"
#include "UI/Onboarding/ModeSelectionScreen.h"
#include "UI/Onboarding/WelcomeScreen.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Tray/ITrayHost.h"
#include "UI/Tray/SystemTrayManager.h"
#include "support/IsolatedAppEnvironment.h"
#include "support/ProgramHome.h"
#include "support/VirtualDisplay.h"

namespace {

// The ceiling in milliseconds for waits on the tray host: for it to arrive, for the icon to dock
// and for an earlier test's host to be gone. qWaitFor returns as soon as its condition holds, so
// the full time is spent only when a test is about to fail.
constexpr int kDockWaitMs = 10000;

// Stands in for the program behind the tray: it answers from plain fields and counts what the tray
// asks for. Changing a field tells the tray nothing by itself, so a test emits the host's signal
// after the change.
class FakeTrayHost : public ITrayHost {
public:
    bool isTunnelActive() const override { return tunnelActive; }
    QString operationMode() const override { return mode; }
    void connectTunnel() override { ++connects; }
    void disconnectTunnel() override { ++disconnects; }
    void quit() override { ++quits; }

    bool tunnelActive = false;
    QString mode = "client";
    int connects = 0;
    int disconnects = 0;
    int quits = 0;
};

// trayer, a stand-alone system tray, docked at the bottom of the virtual screen.
class TrayHostProcess {
public:
    void start() {
        process.start("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "160",
                                 "--height", "32", "--SetDockType", "true"});
        // This waits only until the process runs. The host claims the display's tray a little
        // later, which is why startTrayHost goes on to wait for isSystemTrayAvailable; a program
        // that could not be started shows up there as a failed wait.
        process.waitForStarted(5000);
    }
    // A host that was never started passes through here as well: waitForFinished returns false at
    // once and kill has nothing to end. A running one gets five seconds to give up the tray in an
    // orderly way before it is killed.
    ~TrayHostProcess() {
        process.terminate();
        if (!process.waitForFinished(5000)) process.kill();
    }

private:
    QProcess process;
};

// Qt's balloon and docked icon are private widget classes without a public header, so they are
// found by the exact name in their meta object. Hidden widgets are passed over, and the result is
// null when none shows.
QWidget* topLevelOfClass(const char* className) {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && qstrcmp(widget->metaObject()->className(), className) == 0) return widget;
    return nullptr;
}

// Notes whether the watched widget was hidden.
class HideWatch : public QObject {
public:
    bool seen = false;

protected:
    // Passing the event on to the base class, which returns false, lets the watched widget handle
    // it as usual. The note stays set even when the widget is shown again at once, which a later
    // look at isVisible would miss.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide) seen = true;
        return QObject::eventFilter(watched, event);
    }
};

// Needs a tray whose icon already exists, since it goes through the icon's context menu.
// Separators have an empty text and so match no named entry.
QAction* menuAction(SystemTrayManager& tray, const QString& text) {
    for (QAction* action : tray.trayIcon()->contextMenu()->actions())
        if (action->text() == text) return action;
    return nullptr;
}

class SystemTrayManagerTest : public testing::Test {
protected:
    void SetUp() override {
        window.setObjectName("containerWidget");
        window.resize(420, 480);
    }

    // A failed wait marks the test as failed but leaves only this helper; the test body goes on
    // after the call.
    void startTrayHost() {
        trayHost.start();
        ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, kDockWaitMs));
    }

    // A docked icon has the geometry of its place in the tray host.
    static bool docked(SystemTrayManager& tray) {
        // The icon pointer is null until a host was found, so it is checked first. Being visible
        // is not enough: Qt reports that from the moment the icon is shown, before the host has
        // given it a place.
        return tray.trayIcon() && tray.trayIcon()->isVisible() && !tray.trayIcon()->geometry().isEmpty();
    }

    // Members go in reverse order, after the tray manager, which is a local of the test. The
    // manager can therefore use window and host until its end, and the tray host process stops
    // last.
    TrayHostProcess trayHost;
    FakeTrayHost host;
    QLabel window{"Quillmere"};
};

TEST_F(SystemTrayManagerTest, TheIconDocksAndItsToolTipFollowsTunnelAndMode) {
    startTrayHost();
    SystemTrayManager tray(&host, &window);
    ASSERT_NE(tray.trayIcon(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return docked(tray); }, kDockWaitMs));
    EXPECT_EQ(tray.trayIcon()->toolTip(), "Quillmere Client - Disconnected");

    // The fake's tunnelActive stays false throughout, so "Connected" in the tool tip can come only
    // from the status text. "Inactive" contains the letters of "active" and "Connecting" begins
    // like "Connected", yet both must read as disconnected.
    const struct {
        const char* status;
        const char* mode;
        const char* toolTip;
    } steps[] = {
        {"Connected to Home-PC", "client", "Quillmere Client - Connected"},
        {"Inactive", "client", "Quillmere Client - Disconnected"},
        {"Active", "server", "Quillmere Server - Connected"},
        {"Connecting to Home-PC", "server", "Quillmere Server - Disconnected"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.status);
        // The field is set before the signal, so the tray sees the same mode whether it takes the
        // signal's argument or asks the host.
        host.mode = step.mode;
        emit host.operationModeChanged(step.mode);
        emit host.tunnelStatusChanged(step.status);
        EXPECT_EQ(tray.trayIcon()->toolTip(), step.toolTip);
    }
}

TEST_F(SystemTrayManagerTest, TheMenuShowsTheWindowAndQuitsThroughTheHostAlone) {
    startTrayHost();
    host.tunnelActive = true;
    SystemTrayManager tray(&host, &window);
    ASSERT_NE(tray.trayIcon(), nullptr);
    const QStringList entries = [&] {
        QStringList texts;
        for (QAction* action : tray.trayIcon()->contextMenu()->actions()) texts << action->text();
        return texts;
    }();
    // The two empty texts are the separators, so this checks the grouping as well as the order of
    // the entries.
    EXPECT_EQ(entries, (QStringList{"Show Quillmere", "", "Settings", "", "Quit"}));

    menuAction(tray, "Show Quillmere")->trigger();
    EXPECT_TRUE(window.isVisible());
    QSignalSpy settings(&tray, &SystemTrayManager::settingsRequested);
    menuAction(tray, "Settings")->trigger();
    EXPECT_EQ(settings.count(), 1);
    menuAction(tray, "Quit")->trigger();
    EXPECT_EQ(host.quits, 1);
    EXPECT_EQ(host.disconnects, 0) << "the host's own shutdown stops the tunnel and waits for it";
}

TEST_F(SystemTrayManagerTest, ABalloonShowsTheNotice) {
    startTrayHost();
    SystemTrayManager tray(&host, &window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return docked(tray); }, kDockWaitMs));
    EXPECT_TRUE(tray.showNotification("Device Active", "Device 'Laptop' has become active"));
    QWidget* balloon = nullptr;
    // The condition also stores the widget it finds, so balloon is valid once the wait succeeds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (balloon = topLevelOfClass("QBalloonTip")) != nullptr; }, 5000));
    const QStringList texts = [&] {
        QStringList shown;
        for (QLabel* label : balloon->findChildren<QLabel*>()) shown << label->text();
        return shown;
    }();
    // The balloon has a label for its title too, so the message only has to be among the texts.
    EXPECT_THAT(texts, testing::Contains(QString("Device 'Laptop' has become active")));
}

TEST_F(SystemTrayManagerTest, AClickOnTheIconBringsTheHiddenWindowBack) {
    startTrayHost();
    SystemTrayManager tray(&host, &window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return docked(tray); }, kDockWaitMs));
    // This is the widget Qt embeds in the tray host. It belongs to this process, so the test can
    // click it directly without knowing where the host put it.
    QWidget* icon = topLevelOfClass("QSystemTrayIconSys");
    ASSERT_NE(icon, nullptr);
    EXPECT_FALSE(window.isVisible());
    QTest::mouseClick(icon, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 5000));
}

TEST_F(SystemTrayManagerTest, ClosingOrMinimisingOnlyHidesTheWindow) {
    startTrayHost();
    SystemTrayManager tray(&host, &window);
    tray.onShowUI();
    ASSERT_TRUE(window.isVisible());
    // close returns false when the close event was refused: the window is hidden by the tray
    // instead of being closed, and the icon stays to bring it back.
    EXPECT_FALSE(window.close());
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(tray.trayIcon()->isVisible());

    tray.onShowUI();
    window.setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 5000));
    tray.onShowUI();
    EXPECT_TRUE(window.isVisible());
    // Showing must also clear the minimised state; a window can be visible to Qt and still be
    // minimised.
    EXPECT_FALSE(window.isMinimized());
}

// Something that brings the window forward while it already shows (a sign-in prompt, an update) leaves it
// where it is, as large as the person made it: it does not vanish and come back as a new native window.
TEST_F(SystemTrayManagerTest, BringingAShownWindowForwardKeepsItShowingWhereAndAsLargeAsItIs) {
    startTrayHost();
    SystemTrayManager tray(&host, &window);
    tray.onShowUI();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isVisible() && window.windowHandle(); }, 5000));
    // A window that is destroyed and made again gets another native id, so an equal id at the end
    // shows that the same native window stayed.
    const WId shownAs = window.winId();
    // From the fixture's 420 by 480 this makes 570 by 580 at (40, 30), a size and place that
    // differ from what the window started with.
    const QRect placed(QPoint(40, 30), window.size() + QSize(150, 100));
    window.setGeometry(placed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.geometry() == placed; }, 5000));
    HideWatch hides;
    window.installEventFilter(&hides);
    tray.onShowUI();
    tray.showWindow();
    // There is no event to wait for when nothing should happen, so late hide or geometry events
    // get a fixed time to arrive.
    QTest::qWait(200);
    EXPECT_FALSE(hides.seen);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.winId(), shownAs);
    EXPECT_EQ(window.geometry(), placed);
}

// A change of theme gives the window its new colours.
TEST_F(SystemTrayManagerTest, SwitchingThemesGivesTheWindowTheThemesColours) {
    ThemeManager* theme = ThemeManager::instance();
    // The theme manager is shared by the whole process. Starting from light makes the loop's first
    // step, dark, a real change, and the loop ends on light again.
    theme->setThemeMode(ThemeManager::Light);
    QCoreApplication::processEvents();
    SystemTrayManager tray(&host, &window);
    tray.onShowUI();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, 5000));
    for (const int mode : {ThemeManager::Dark, ThemeManager::Light}) {
        SCOPED_TRACE(mode == ThemeManager::Dark ? "dark" : "light");
        theme->setThemeMode(mode);
        QCoreApplication::processEvents();
        const QImage shown = window.grab().toImage();
        // Four pixels in from the bottom-right corner there is background and no label text. At
        // 420 by 480 and a pixel ratio of one that is the pixel (416, 476).
        EXPECT_EQ(QColor(shown.pixel(shown.width() - 4, shown.height() - 4)), theme->cardColor());
    }
}

TEST_F(SystemTrayManagerTest, WithoutATrayHostTheIconWaitsForOneAndClosingQuits) {
    IsolatedAppEnvironment environment;
    // The host of an earlier test may take a moment to give up the tray, and this test has to
    // start without one.
    ASSERT_TRUE(QTest::qWaitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, kDockWaitMs));
    SystemTrayManager tray(&host, &window);
    EXPECT_EQ(tray.trayIcon(), nullptr);
    // Without a host each check warns and asks again a second later.
    const QString notYet =
        QStringLiteral("SystemTrayManager::createTrayIcon: System tray not available yet, will retry in 1 second");
    // Three lines show that the check repeats after a retry and does not stop at the first. Ten
    // retry periods leave room for a slow machine.
    ASSERT_TRUE(QTest::qWaitFor([&] { return environment.countInLog(notYet) >= 3; }, 10 * SystemTrayManager::kRetryMs))
        << environment.currentLog().toStdString();
    // Equal counts mean that no such line was logged at another level or from another thread.
    EXPECT_EQ(environment.countInLog("[WARNING] [MainThread] " + notYet), environment.countInLog(notYet));
    EXPECT_FALSE(tray.showNotification("Dropped", "No tray to show it")) << "the caller shows it elsewhere";
    EXPECT_EQ(topLevelOfClass("QBalloonTip"), nullptr);
    // With no icon to bring it back, a minimised window stays minimised rather than hidden, and closing the window
    // ends the program through the host.
    tray.onShowUI();
    // The state change reaches the tray's filter before setWindowState returns.
    window.setWindowState(Qt::WindowMinimized);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.isVisible()) << "the minimised window was hidden with no tray icon";
    EXPECT_TRUE(window.isMinimized());
    window.close();
    EXPECT_EQ(host.quits, 1);

    startTrayHost();
    // The same manager picks up the late host through its own retry; nothing in the test tells it.
    // The creation line is then expected once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return docked(tray); }, kDockWaitMs));
    EXPECT_EQ(tray.trayIcon()->toolTip(), "Quillmere Client - Disconnected");
    EXPECT_EQ(environment.countInLog("System tray is available, proceeding with icon creation"), 1);
}

// The welcome, sign-in and mode-selection screens read "Client" whatever mode is stored; every other page follows
// the mode. The stack is found in the window under whatever name the window's theme gives it.
TEST_F(SystemTrayManagerTest, OnboardingScreensReadClientWhateverTheMode) {
    startTrayHost();
    QWidget programWindow;
    auto* stack = new QStackedWidget();
    stack->setObjectName("mainContainer");
    (new QVBoxLayout(&programWindow))->addWidget(stack);
    QWidget* home = new QWidget();
    home->setObjectName("serverOverviewScreen");
    const struct {
        QWidget* page;
        const char* toolTip;
    } pages[] = {
        {new WelcomeScreen(), "Quillmere Client - Disconnected"},
        {new LoginScreen(), "Quillmere Client - Disconnected"},
        {new ModeSelectionScreen(), "Quillmere Client - Disconnected"},
        {home, "Quillmere Server - Disconnected"},
    };
    // addWidget makes the stack the owner of the pages, and the stack belongs to programWindow, so
    // the window's end deletes them all.
    for (const auto& page : pages) stack->addWidget(page.page);
    host.mode = "server";
    SystemTrayManager tray(&host, &programWindow);
    ASSERT_TRUE(QTest::qWaitFor([&] { return docked(tray); }, kDockWaitMs));
    for (const auto& page : pages) {
        SCOPED_TRACE(page.page->metaObject()->className());
        stack->setCurrentWidget(page.page);
        // The host's mode is "server" in all four steps, so the page shown is the only thing that
        // can turn the tool tip to "Client".
        emit host.operationModeChanged("server");
        EXPECT_EQ(tray.trayIcon()->toolTip(), page.toolTip);
    }
}

// A start that needs nothing of the person hides behind the icon; with no tray host the window shows instead.
TEST_F(SystemTrayManagerTest, AStartMeantForTheTrayShowsTheWindowOnlyWithoutATrayHost) {
    ASSERT_TRUE(QTest::qWaitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, kDockWaitMs));
    SystemTrayManager tray(&host, &window);
    tray.stayInTray();
    EXPECT_TRUE(window.isVisible());

    window.hide();
    startTrayHost();
    // Waiting for the host runs the event loop, so the retry may already have made the icon.
    // Either way it must exist when this call returns, and the window hidden above must stay
    // hidden.
    tray.stayInTray();
    EXPECT_NE(tray.trayIcon(), nullptr);
    EXPECT_FALSE(window.isVisible());
}

TEST(SystemTrayPositionTest, TheWindowGoesAboveTheIconOrIntoACorner) {
    const QRect screen(0, 0, 1920, 1040);
    const struct {
        const char* name;
        QRect icon;
        bool haveIcon;
        QPoint expected;
    } cases[] = {
        {"centred 30 px above the icon", {1000, 1040, 40, 40}, true, {819, 710}},
        {"an icon without geometry: bottom-right corner", {}, true, {1919 - 400 - 10, 1039 - 300 - 10}},
        {"no icon: the middle", {}, false, {760, 370}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The icon's centre is at x = (1000 + 1039) / 2 = 1019, so a 400 wide window starts at
        // 1019 - 200 = 819 and ends 30 above the icon: 1040 - 30 - 300 = 710. Without an icon the
        // middle is (1920 - 400) / 2 = 760 and (1040 - 300) / 2 = 370.
        EXPECT_EQ(SystemTrayManager::positionNear(each.icon, each.haveIcon, screen, 400, 300), each.expected);
    }
}

TEST_F(SystemTrayManagerTest, AnUpdateBadgeIsARedDotInTheTopLeftCorner) {
    SystemTrayManager tray(&host, &window);
    const auto cornerColour = [&] {
        // The icon is drawn afresh on each call and with the same argument, so the badge is the
        // only difference between the two looks. No tray host is needed for drawing.
        const QImage image = tray.createIcon(false).pixmap(64, 64).toImage();
        return image.pixelColor(11, 11);
    };
    EXPECT_NE(cornerColour(), QColor(255, 90, 80));
    tray.setUpdateBadge(true);
    EXPECT_EQ(cornerColour(), QColor(255, 90, 80));
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display, so it is answered before one is started.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // QApplication connects to the display while it is constructed, so the display has to exist
    // first. As the earlier local it also outlives the application.
    VirtualDisplay display;
    if (display.display.isEmpty()) {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // Without a session bus Qt docks its icon through the X11 tray protocol that trayer speaks.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    const ProgramHome programHome;
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
