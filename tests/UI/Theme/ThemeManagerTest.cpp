// The theme manager in a real application: colour sets, modes, restyling of an open window, the desktop's
// preference from a stand-in settings portal on a private session bus, and the style sheets.
#include <gmock/gmock.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <memory>

#include "UI/Theme/DebugStyle.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"
#include "support/PrivateSessionBus.h"
#include "support/ProgramHome.h"
#include "support/StandInSettingsPortal.h"

namespace {

StandInSettingsPortal* portal = nullptr;

ThemeManager* theme() { return ThemeManager::instance(); }

// Sets a mode and lets its queued themeChanged() go out.
void switchTo(int mode) {
    theme()->setThemeMode(mode);
    // If the signal stayed queued, a spy created afterwards would count this switch as one of its
    // own.
    QCoreApplication::processEvents();
}

struct ColourCase {
    const char* name;
    // A pointer to a const getter, so that one loop can call a different colour function for each
    // row.
    QColor (ThemeManager::*getter)() const;
    QColor light;
    QColor dark;
};

// Primary, accent and action are the same in both modes. The two border rows differ only in alpha,
// 90 against 25, which QColor's comparison takes into account.
const ColourCase kColourCases[] = {
    {"primary", &ThemeManager::primaryColor, {52, 120, 246}, {52, 120, 246}},
    {"accent", &ThemeManager::accentColor, {45, 194, 168}, {45, 194, 168}},
    {"background", &ThemeManager::backgroundColor, {242, 244, 247}, {28, 31, 38}},
    {"card", &ThemeManager::cardColor, {220, 236, 245}, {32, 36, 45}},
    {"text", &ThemeManager::textColor, {31, 42, 54}, {230, 233, 237}},
    {"secondary text", &ThemeManager::secondaryTextColor, {92, 102, 114}, {170, 179, 192}},
    {"border", &ThemeManager::borderColor, {255, 255, 255, 90}, {255, 255, 255, 25}},
    {"button", &ThemeManager::buttonColor, {244, 246, 249}, {32, 36, 45}},
    {"button hover", &ThemeManager::buttonHoverColor, {250, 251, 253}, {37, 42, 52}},
    {"button pressed", &ThemeManager::buttonPressedColor, {225, 230, 238}, {24, 27, 34}},
    {"button text", &ThemeManager::buttonTextColor, {31, 42, 54}, {230, 233, 237}},
    {"action", &ThemeManager::actionColor, {52, 120, 246}, {52, 120, 246}},
    {"separator", &ThemeManager::separatorColor, {230, 233, 239}, {48, 54, 64}},
};

TEST(ThemeManagerTest, EachModeHasItsThirteenColours) {
    switchTo(ThemeManager::Light);
    for (const auto& colour : kColourCases) {
        SCOPED_TRACE(colour.name);
        // The outer parentheses are required, since a call binds tighter than the ->* operator.
        EXPECT_EQ((theme()->*colour.getter)(), colour.light);
    }
    switchTo(ThemeManager::Dark);
    for (const auto& colour : kColourCases) {
        SCOPED_TRACE(colour.name);
        EXPECT_EQ((theme()->*colour.getter)(), colour.dark);
    }
    // The fixed dark tones of tinted cards do not follow the mode.
    switchTo(ThemeManager::Light);
    // Read in light mode, yet equal to the dark values of background and secondary text in the
    // table above.
    EXPECT_EQ(theme()->darkBackgroundColor(), QColor(28, 31, 38));
    EXPECT_EQ(theme()->darkSecondaryTextColor(), QColor(170, 179, 192));
}

// A widget that restyles itself on every theme change, as every screen does.
class RestylingLabel : public QLabel {
public:
    // Styles itself once up front because the signal reports only later changes. Passing this as
    // the context ends the connection with the label, which matters as the manager outlives each
    // window.
    RestylingLabel() {
        restyle();
        QObject::connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, [this] { restyle(); });
    }
    void restyle() { setStyleSheet(UiStyle::labelStyleSheet(ThemeManager::instance()->textColor())); }
};

TEST(ThemeManagerTest, SwitchingModesRestylesAnOpenWindowOnTheNextTurn) {
    switchTo(ThemeManager::Light);
    RestylingLabel window;
    window.show();
    // Created after the switch to light has been delivered, so its count starts at zero for the
    // switch to dark.
    QSignalSpy changed(theme(), &ThemeManager::themeChanged);

    // Calls the manager directly instead of switchTo(), which would run the event loop and hide
    // the moment between the call and the queued signal. In that moment the palette is already
    // dark, but no listener has run.
    theme()->setThemeMode(ThemeManager::Dark);
    EXPECT_EQ(changed.count(), 0) << "listeners run after the call, not inside it";
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(28, 31, 38));
    ASSERT_TRUE(changed.wait(1000));
    EXPECT_EQ(window.styleSheet(), UiStyle::labelStyleSheet(QColor(230, 233, 237)));
    EXPECT_EQ(QSettings().value(ThemeManager::kThemeSettingsKey).toInt(), ThemeManager::Dark);

    portal->announce(0);
    // The announcement crosses the bus, so it gets time to arrive before the manager starts
    // following the desktop. Value 0 must lead to the light set.
    QTest::qWait(200);
    switchTo(ThemeManager::FollowSystem);
    EXPECT_FALSE(theme()->isDarkMode());
    EXPECT_EQ(window.styleSheet(), UiStyle::labelStyleSheet(QColor(31, 42, 54)));
    // The palette's Base role takes the card colour, while Window takes the background colour.
    EXPECT_EQ(QApplication::palette().color(QPalette::Base), QColor(220, 236, 245));
}

TEST(ThemeManagerTest, SettingTheCurrentFixedModeChangesNothing) {
    switchTo(ThemeManager::Dark);
    // Plants a marker behind the manager's back. Had the second switch to dark written the
    // setting, the 7 would be gone.
    QSettings().setValue(ThemeManager::kThemeSettingsKey, 7);
    QSignalSpy changed(theme(), &ThemeManager::themeChanged);
    switchTo(ThemeManager::Dark);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(QSettings().value(ThemeManager::kThemeSettingsKey).toInt(), 7) << "nothing is written";
}

TEST(ThemeManagerTest, FollowingTheDesktopTracksThePortalsAnnouncements) {
    // Fatal because without a registered portal none of the later announcements could reach the
    // manager.
    ASSERT_TRUE(portal->registered);
    // No wait follows: choosing the mode has to fetch the current value itself and cannot count on
    // the change signal having arrived.
    portal->announce(1);
    switchTo(ThemeManager::FollowSystem);
    EXPECT_TRUE(theme()->isDarkMode()) << "the portal is read when the mode is chosen";

    QSignalSpy changed(theme(), &ThemeManager::themeChanged);
    portal->announce(2);
    // Polls with the event loop running, for up to two seconds, as the announcement comes back
    // asynchronously. Value 2 means light here, and one announcement must give exactly one
    // themeChanged.
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() > 0; }, 2000));
    EXPECT_FALSE(theme()->isDarkMode());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(242, 244, 247));
    EXPECT_EQ(changed.count(), 1);

    portal->announce(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return theme()->isDarkMode(); }, 2000));

    // A fixed mode ignores the desktop, while the tray still sees what it prefers.
    switchTo(ThemeManager::Light);
    // Drops the signals recorded so far, including the one from the switch to light, so that only
    // reactions to the portal would count.
    changed.clear();
    // The last announced value was 1, so going through 0 and back makes both announcements real
    // changes. A signal that should not come cannot be waited for, hence the fixed pauses.
    portal->announce(0);
    QTest::qWait(200);
    portal->announce(1);
    QTest::qWait(200);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(theme()->isDarkMode());
    EXPECT_TRUE(theme()->systemPrefersDark());
}

// The fragments are compared literally, including the four spaces where the rules of a sheet are
// joined, so a change in spacing alone fails the test.
TEST(ThemeManagerTest, StyleSheetsFollowTheActiveSet) {
    switchTo(ThemeManager::Light);
    EXPECT_THAT(theme()->menuStyleSheet().toStdString(),
                testing::AllOf(testing::HasSubstr("border: 1px solid #becdd7"),
                               testing::HasSubstr("QMenu::item:selected { background-color: #cad9e2; }")));
    // These are the light button and button text colours with their alpha lowered to 120.
    EXPECT_THAT(theme()->buttonStyleSheet().toStdString(),
                testing::HasSubstr("background-color: rgba(244, 246, 249, 120);    color: rgba(31, 42, 54, 120);"));
    EXPECT_THAT(theme()->comboBoxStyleSheet().toStdString(),
                testing::HasSubstr("border-top: 1px solid rgba(255,255,255,0.85);    border-left: 1px solid "
                                   "rgba(255,255,255,0.85);    border-right: 1px solid rgba(0,0,0,0.12)"));
    switchTo(ThemeManager::Dark);
    EXPECT_THAT(theme()->menuStyleSheet().toStdString(),
                testing::AllOf(testing::HasSubstr("border: 1px solid #3f434b"),
                               testing::HasSubstr("QMenu::item:selected { background-color: #333740; }")));
    EXPECT_THAT(theme()->themeStyleSheet().toStdString(),
                testing::HasSubstr("QToolTip {    border: 1px solid rgba(255, 255, 255, 25);"));
    // A translucent colour is written as rgba() and an opaque one as hex: 31, 42, 54 becomes 1f,
    // 2a, 36.
    EXPECT_EQ(ThemeManager::toRgbaString(QColor(255, 255, 255, 90)), "rgba(255, 255, 255, 90)");
    EXPECT_EQ(ThemeManager::toRgbaString(QColor(31, 42, 54)), "#1f2a36");
}

TEST(ThemeManagerTest, DialogsGetTheDialogSheetAndFollowTheTheme) {
    switchTo(ThemeManager::Light);
    QMessageBox box;
    QProgressDialog progress;
    // Polishing normally happens when a widget is first shown; forcing it lets the sheets be
    // checked without opening the dialogs. Neither of the two is passed to styleDialog().
    box.ensurePolished();
    progress.ensurePolished();
    EXPECT_EQ(box.styleSheet(), theme()->dialogStyleSheet(&box));
    EXPECT_THAT(box.styleSheet().toStdString(), testing::HasSubstr("QMessageBox { font-size: 11pt; }"));
    EXPECT_EQ(progress.styleSheet(), theme()->dialogButtonStyleSheet());

    QWidget dialog;
    theme()->styleDialog(&dialog);
    // The repeated call must leave a single copy of the sheet, as the comparison below is for
    // equality.
    theme()->styleDialog(&dialog);
    switchTo(ThemeManager::Dark);
    // The expected sheet is built after the switch, so a dialog still carrying the light one would
    // not match.
    EXPECT_EQ(dialog.styleSheet(), theme()->dialogButtonStyleSheet());
    EXPECT_EQ(box.styleSheet(), theme()->dialogStyleSheet(&box));
}

TEST(ThemeManagerTest, EveryKindOfWidgetUsesTheApplicationsTypeface) {
    // Setting the current fixed mode does nothing, so going through dark guarantees a real switch
    // to light before the widgets are created.
    switchTo(ThemeManager::Dark);
    switchTo(ThemeManager::Light);
    QPushButton button("OK");
    QMessageBox box(QMessageBox::Information, "Title", "Text");
    QProgressDialog progress;
    QTableWidget table(2, 2);
    QLabel label("Text");
    // The element type is spelled out because the pointers have different classes and no common
    // type could be deduced.
    for (QWidget* widget :
         std::initializer_list<QWidget*>{&button, &box, &progress, &table, table.horizontalHeader(), &label}) {
        widget->ensurePolished();
        // families() returns the names asked for, not the font finally matched, so the typefaces
        // need not be installed.
        EXPECT_EQ(widget->font().families(), QStringList({"Segoe UI", "Arial"})) << widget->metaObject()->className();
    }
}

TEST(ThemeManagerTest, UiStyleBlendsTintedCardsOnTheDarkBackground) {
    switchTo(ThemeManager::Light);
    // The mode is light, yet the card comes out dark, since the tint is blended onto the fixed
    // dark background. The name passed in becomes the #id selector, which keeps the border off
    // child widgets.
    EXPECT_EQ(
        UiStyle::cardStyleSheet("inAppNoticeBanner", UiStyle::errorColor()),
        "#inAppNoticeBanner {    background-color: #38262b;    border: 1px solid #763637;    border-radius: 8px;}");
    EXPECT_THAT(UiStyle::cardStyleSheet("b", UiStyle::infoColor()).toStdString(),
                testing::HasSubstr("background-color: #253541;    border: 1px solid #39667d;"));
    // The second argument is the alpha of the first colour over the last: 255 * 128 / 255 + 0
    // gives 128 in each channel.
    EXPECT_EQ(UiStyle::blend(QColor(255, 255, 255), 128, QColor(0, 0, 0)), QColor(128, 128, 128));
    // #2dc2a8 is the accent colour 45, 194, 168 in hex.
    EXPECT_THAT(UiStyle::primaryButtonStyleSheet().toStdString(), testing::HasSubstr("background-color: #2dc2a8;"));
}

// The diagnostic style only logs: every metric is the wrapped style's.
TEST(ThemeManagerTest, DebugStyleAnswersAsTheStyleItWraps) {
    QStyle* base = QApplication::style();
    // Given no style of its own to wrap, it must still report the same metrics as the
    // application's style.
    DebugStyle debug(nullptr);
    for (auto metric : {QStyle::PM_ButtonMargin, QStyle::PM_DefaultFrameWidth, QStyle::PM_ScrollBarExtent,
                        QStyle::PM_SmallIconSize, QStyle::PM_LayoutLeftMargin}) {
        EXPECT_EQ(debug.pixelMetric(metric), base->pixelMetric(metric)) << metric;
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests returns before the bus starts, so it works without a dbus-daemon.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    PrivateSessionBus bus;
    if (bus.address.isEmpty()) {
        fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    // Has to be set before the application exists and Qt opens its session bus connection, or the
    // tests would talk to the desktop's real bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());
    const ProgramHome programHome;
    QApplication application(argc, argv);
    // Locals are destroyed in reverse order, so the portal goes first, then the application, and
    // the bus last. The pointer to this local stays valid for the whole run because
    // RUN_ALL_TESTS() returns before main() ends.
    StandInSettingsPortal standIn(bus.address, 0);
    portal = &standIn;
    return RUN_ALL_TESTS();
}
