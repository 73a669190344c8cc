#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <functional>

#include "UI/HelperInitializationScreen.h"
#include "UI/Theme/ApplicationFonts.h"
#include "UI/Theme/ThemeManager.h"

namespace {

using Screen = HelperInitializationScreen;

struct Look {
    const char* name;
    std::function<void(Screen&)> steps;
    QString status;
    QString detail;
    bool error;
    int cardHeight;
};

// What each of the callers' operations leaves on the card, including the orders that once mixed up the
// error look and the card's height.
const Look kLooks[] = {
    {"construction", [](Screen&) {}, "Starting up\u2026", "This may take a moment...", false, Screen::kCardHeight},
    {"status and detail", [](Screen& s) { s.updateStatus("Connecting", "Reaching the helper"); }, "Connecting",
     "Reaching the helper", false, Screen::kCardHeight},
    {"status without detail", [](Screen& s) { s.updateStatus("Connecting", ""); }, "Connecting", "Please wait...",
     false, Screen::kCardHeight},
    {"error", [](Screen& s) { s.showError("The helper did not answer."); }, "Startup Error",
     "The helper did not answer.", true, Screen::kCardHeightWithError},
    {"status after an error keeps the card tall",
     [](Screen& s) {
         s.showError("x");
         s.setStatus("Retrying");
     },
     "Retrying", "x", false, Screen::kCardHeightWithError},
    {"update status after an error",
     [](Screen& s) {
         s.showError("x");
         s.updateStatus("Retrying", "Again");
     },
     "Retrying", "Again", false, Screen::kCardHeight},
    {"ready", [](Screen& s) { s.onHelperInitialized(); }, "Ready!", "Starting Quillmere...", false,
     Screen::kCardHeight},
    {"update offered", [](Screen& s) { s.showUpdateAvailable("2.0", false); }, "Starting up\u2026",
     "This may take a moment...", false, Screen::kCardHeightWithUpdate},
    {"update offered during an error",
     [](Screen& s) {
         s.showError("x");
         s.showUpdateAvailable("2.0", true);
     },
     "Startup Error", "x", true, Screen::kCardHeightWithErrorAndUpdate},
    {"error after an update was offered",
     [](Screen& s) {
         s.showUpdateAvailable("2.0", false);
         s.showError("x");
     },
     "Startup Error", "x", true, Screen::kCardHeightWithError},
    {"update withdrawn",
     [](Screen& s) {
         s.showUpdateAvailable("2.0", false);
         s.hideUpdateAvailable();
     },
     "Starting up\u2026", "This may take a moment...", false, Screen::kCardHeightWithoutUpdate},
};

TEST(HelperInitializationScreenTest, EachOperationLeavesItsLook) {
    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name);
        Screen screen;
        look.steps(screen);
        EXPECT_EQ(screen.statusText(), look.status);
        EXPECT_EQ(screen.detailText(), look.detail);
        EXPECT_EQ(screen.isShowingError(), look.error);
        EXPECT_EQ(screen.cardMinimumHeight(), look.cardHeight);
    }
}

// In every look and both themes, in a small window (grown to what the page asks for, as the program's window is),
// each line and button of the card lies whole inside it and gets the height it needs.
TEST(HelperInitializationScreenTest, TheCardHoldsEveryLineAndButtonWhole) {
    const QSize windowStart(420, 480);
    for (const int theme : {ThemeManager::Light, ThemeManager::Dark}) {
        ThemeManager::instance()->setThemeMode(theme);
        for (const Look& look : kLooks) {
            SCOPED_TRACE(std::string(look.name) + (theme == ThemeManager::Dark ? ", dark" : ", light"));
            Screen screen;
            look.steps(screen);
            screen.resize(windowStart.expandedTo(screen.minimumSizeHint()));
            screen.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
            auto* card = screen.findChild<QWidget*>("statusCard");
            ASSERT_NE(card, nullptr);
            EXPECT_TRUE(screen.rect().contains(QRect(card->mapTo(&screen, QPoint()), card->size())));
            int checked = 0;
            for (QWidget* child : card->findChildren<QWidget*>()) {
                if (!child->isVisibleTo(card) || (!qobject_cast<QLabel*>(child) && !qobject_cast<QPushButton*>(child)))
                    continue;
                const QString name =
                    child->accessibleName().isEmpty() ? child->property("text").toString() : child->accessibleName();
                const QRect inCard(child->mapTo(card, QPoint()), child->size());
                EXPECT_TRUE(card->rect().contains(inCard)) << name.toStdString() << " lies outside the card";
                const int needed = child->hasHeightForWidth() ? child->heightForWidth(child->width())
                                                              : child->minimumSizeHint().height();
                EXPECT_GE(child->height(), needed) << name.toStdString() << " is cut short";
                ++checked;
            }
            EXPECT_GE(checked, 4);
        }
    }
    ThemeManager::instance()->setThemeMode(ThemeManager::Light);
}

// The screen's texts in the faces the program ships, as a person sees them.
void useProgramFonts() {
    static const bool loaded = loadApplicationFonts();
    ASSERT_TRUE(loaded);
}

// The label's text as the label lays it out: at its width, in its font.
struct LaidOut {
    QTextDocument document;
    explicit LaidOut(const QLabel& label) {
        document.setDefaultFont(label.font());
        document.setDocumentMargin(0);
        document.setTextWidth(label.contentsRect().width());
        // A label breaks lines only where words allow, never inside a word.
        QTextOption wrapping = document.defaultTextOption();
        wrapping.setWrapMode(label.wordWrap() ? QTextOption::WordWrap : QTextOption::NoWrap);
        document.setDefaultTextOption(wrapping);
        if (label.textFormat() == Qt::RichText || Qt::mightBeRichText(label.text()))
            document.setHtml(label.text());
        else
            document.setPlainText(label.text());
    }
};

// The longest names a user and a group may have: at the screen's least size in both themes, every label's text
// lies within the label (no line runs past its right edge, none is cut at its bottom), every label within the
// card and the card within the screen; the offered command is still selected and copied whole.
TEST(HelperInitializationScreenTest, WithTheLongestNamesEveryWordShowsAtTheLeastSize) {
    useProgramFonts();
    // Of the widest letters a name may have.
    const QString group(32, QLatin1Char('w'));
    const QString user = "lab-" + QString(28, QLatin1Char('m'));
    const QString command = "usermod -aG " + group + " " + user;
    for (const int theme : {ThemeManager::Light, ThemeManager::Dark}) {
        ThemeManager::instance()->setThemeMode(theme);
        SCOPED_TRACE(theme == ThemeManager::Dark ? "dark" : "light");
        Screen screen;
        screen.showError("Your user is not in the group \"" + group +
                         "\", whose members may use Quillmere's helper service. Installing the helper adds the user "
                         "who approved it; an administrator can add you with \"" +
                         command + "\". Membership takes effect at your next login.");
        screen.resize(screen.minimumSizeHint());
        screen.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
        auto* card = screen.findChild<QWidget*>("statusCard");
        ASSERT_NE(card, nullptr);
        EXPECT_TRUE(screen.rect().contains(QRect(card->mapTo(&screen, QPoint()), card->size())));
        for (QLabel* label : card->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(card) || label->text().isEmpty()) continue;
            SCOPED_TRACE(label->text().left(40).toStdString());
            EXPECT_TRUE(card->rect().contains(QRect(label->mapTo(card, QPoint()), label->size())));
            LaidOut text(*label);
            EXPECT_LE(text.document.idealWidth(), label->contentsRect().width()) << "runs past the right edge";
            EXPECT_LE(text.document.size().height(), label->contentsRect().height()) << "is cut at the bottom";
        }
        QLabel* detail = nullptr;
        for (auto* label : card->findChildren<QLabel*>())
            if (label->text().startsWith("Your user")) detail = label;
        ASSERT_NE(detail, nullptr);
        const int start = LaidOut(*detail).document.toPlainText().indexOf(command);
        ASSERT_GE(start, 0);
        detail->setSelection(start, static_cast<int>(command.size()));
        EXPECT_EQ(detail->selectedText(), command);
    }
    ThemeManager::instance()->setThemeMode(ThemeManager::Light);
}

// What a user outside the helper's group is told, with the command that adds them.
QString notInGroupError(const QString& command) {
    return "Failed to connect to the helper service. Your user is not in the group \"quillmere\", whose members "
           "may use Quillmere's helper service. Installing the helper adds the user who approved it; an "
           "administrator can add you with \"" +
           command + "\". Membership takes effect at your next login.";
}

// At the program window's least size, in both themes, with and without an update offered: every button of the
// error lies whole inside the window, at the height it asks for, and nothing above it covers or clips it.
TEST(HelperInitializationScreenTest, AtTheWindowsLeastSizeEveryButtonFitsWhole) {
    useProgramFonts();
    const QSize leastSize(520, 520);
    for (const int theme : {ThemeManager::Light, ThemeManager::Dark}) {
        ThemeManager::instance()->setThemeMode(theme);
        for (const bool update : {false, true}) {
            SCOPED_TRACE(std::string(theme == ThemeManager::Dark ? "dark" : "light") + (update ? ", update" : ""));
            Screen screen;
            screen.showError(notInGroupError("usermod -aG quillmere alice"));
            if (update) screen.showUpdateAvailable("2026.12.1", true);
            screen.setFixedSize(leastSize);
            screen.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
            QCoreApplication::processEvents();
            int buttons = 0;
            for (QPushButton* button : screen.findChildren<QPushButton*>()) {
                if (!button->isVisibleTo(&screen)) continue;
                ++buttons;
                SCOPED_TRACE(button->text().toStdString());
                const QRect inWindow(button->mapTo(&screen, QPoint()), button->size());
                EXPECT_TRUE(screen.rect().contains(inWindow))
                    << "lies at " << inWindow.y() << ".." << inWindow.bottom() << " of " << leastSize.height();
                EXPECT_GE(button->height(), button->minimumSizeHint().height()) << "is cut short";
                EXPECT_EQ(button->visibleRegion(), QRegion(button->rect())) << "is clipped";
            }
            EXPECT_EQ(buttons, update ? 5 : 4);
        }
    }
    ThemeManager::instance()->setThemeMode(ThemeManager::Light);
}

// The detail shows the message as given, its quotes and the full stop after the command included.
TEST(HelperInitializationScreenTest, TheDetailShowsTheMessageAsGiven) {
    const QString message = notInGroupError("usermod -aG quillmere alice");
    Screen screen;
    screen.showError(message);
    QLabel* detail = nullptr;
    for (auto* label : screen.findChildren<QLabel*>())
        if (label->text().startsWith("Failed to connect")) detail = label;
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->text(), message);
    EXPECT_EQ(screen.detailText(), message);
}

TEST(HelperInitializationScreenTest, AnUpdateStaysUntilWithdrawnAndACriticalOneSaysWhy) {
    Screen screen;
    screen.showUpdateAvailable("2026.12.1", false);
    EXPECT_EQ(screen.updateText(), QStringLiteral("\U0001F4E6 Update Available: 2026.12.1"));
    screen.showError("x");
    screen.updateStatus("Retrying", "");
    EXPECT_TRUE(screen.isShowingUpdate());
    screen.showUpdateAvailable("2026.12.2", true);
    EXPECT_TRUE(screen.updateText().startsWith(QStringLiteral("\u26A0\uFE0F Critical update available: 2026.12.2")));
    EXPECT_EQ(screen.updateText().count('\n'), 1);
    screen.hideUpdateAvailable();
    EXPECT_FALSE(screen.isShowingUpdate());
}

TEST(HelperInitializationScreenTest, EveryButtonAsksForItsOwnAction) {
    Screen screen;
    screen.showError("x");
    screen.showUpdateAvailable("2.0", false);
    const std::pair<QString, void (Screen::*)()> buttons[] = {
        {"Retry", &Screen::retryRequested},
        {"Repair", &Screen::repairRequested},
        {"Show Logs...", &Screen::showLogsRequested},
        {"Quit", &Screen::quitRequested},
        {"Install Update", &Screen::installUpdateRequested},
    };
    for (const auto& [name, signal] : buttons) {
        SCOPED_TRACE(name.toStdString());
        QPushButton* button = nullptr;
        for (auto* each : screen.findChildren<QPushButton*>())
            if (each->accessibleName() == name) button = each;
        ASSERT_NE(button, nullptr);
        QSignalSpy asked(&screen, signal);
        button->click();
        EXPECT_EQ(asked.count(), 1);
    }
}

TEST(HelperInitializationScreenTest, TheReadyLookIsSeenBeforeItHandsOverOncePerCall) {
    Screen screen;
    QSignalSpy handedOver(&screen, &Screen::helperConnectionEstablished);
    QElapsedTimer shown;
    shown.start();
    screen.onHelperInitialized();
    QCoreApplication::processEvents();
    EXPECT_EQ(handedOver.count(), 0);
    ASSERT_TRUE(handedOver.wait(5000));
    EXPECT_GE(shown.elapsed(), Screen::kHandOverDelayMs - 20);
    QTest::qWait(Screen::kHandOverDelayMs);
    EXPECT_EQ(handedOver.count(), 1);
}

}  // namespace
