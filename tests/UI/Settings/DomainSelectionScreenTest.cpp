// The website rules editor offscreen: adding and editing under the same rules, the default policy, the
// Active boxes, removal and what Save hands back.
#include <gmock/gmock.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include "../ScreenPixels.h"
#include "UI/Settings/DomainSelectionScreen.h"

namespace {

// Drives a real DomainSelectionScreen, shown offscreen, through the widgets a user would touch.
// The helpers find those widgets by their visible text, type or object name, click or type into
// them, and read the outcome from rules(), the table cells, the notice banner or the saveRequested
// signal. GoogleTest builds a new fixture for every test, so the rules, the default policy and
// open notices never carry over; the theme is shared by the process, and the test that switches it
// puts it back. In a DomainRule the fields are the address, isAllowed and isActive, in that order.
class DomainSelectionScreenTest : public ::testing::Test {
protected:
    void SetUp() override { screen.show(); }

    // Matches the whole caption. Callers use the result without a null check, so rewording a
    // button on the screen crashes its tests instead of failing an expectation.
    QPushButton* button(const QString& text) {
        for (auto* each : screen.findChildren<QPushButton*>())
            if (each->text() == text) return each;
        return nullptr;
    }
    QRadioButton* radio(const QString& text) {
        for (auto* each : screen.findChildren<QRadioButton*>())
            if (each->text() == text) return each;
        return nullptr;
    }
    QTableWidget* table() { return screen.findChild<QTableWidget*>(); }
    // Column 2 holds a wrapper widget with the check box inside it, hence the second lookup. The
    // row must exist, since cellWidget() returns null for a missing one.
    QCheckBox* activeBox(int row) { return table()->cellWidget(row, 2)->findChild<QCheckBox*>(); }
    void add(const QString& text) {
        screen.findChild<QLineEdit*>()->setText(text);
        button("Add")->click();
    }
    // An empty result means that no banner is open.
    QString notice() {
        auto* text = screen.findChild<QLabel*>("inAppNoticeBannerText");
        return text ? text->text() : QString();
    }
    void closeNotices() {
        // Deletes at once instead of using deleteLater(), so that the next notice() cannot find a
        // banner left by an earlier case.
        for (auto* banner : screen.findChildren<QWidget*>("inAppNoticeBanner")) delete banner;
    }
    // The spy has to exist before the click, and the signal must arrive during it, as nothing
    // waits here. An empty list means either that no rules were saved or that the signal did not
    // come exactly once.
    QList<DomainRule> saved() {
        QSignalSpy spy(&screen, &DomainSelectionScreen::saveRequested);
        button("Save Rules")->click();
        return spy.count() == 1 ? spy.first().first().value<QList<DomainRule>>() : QList<DomainRule>{};
    }
    // Edits a domain cell as a double click and typing would: the item's text changes, cellChanged follows.
    void editDomain(int row, const QString& text) { table()->item(row, 0)->setText(text); }

    DomainSelectionScreen screen;
};

TEST_F(DomainSelectionScreenTest, AnAddedAddressIsTrimmedKeepsItsCaseAndIsAnExceptionToTheDefault) {
    add("  Example.COM  ");
    // Under the initial allow default the first address became a Block rule. After this switch the
    // next one becomes an Allow rule, while the first keeps its type.
    radio("Block all websites by default")->click();
    add("news.example");
    EXPECT_EQ(saved(), (QList<DomainRule>{{"Example.COM", false, true}, {"news.example", true, true}}));
    EXPECT_EQ(table()->item(0, 1)->text(), "Block");
    EXPECT_EQ(table()->item(1, 1)->text(), "Allow");
    EXPECT_TRUE(screen.findChild<QLineEdit*>()->text().isEmpty());
    EXPECT_TRUE(notice().isEmpty());
}

TEST_F(DomainSelectionScreenTest, AddRefusesDuplicatesWhateverTheirCaseAndIgnoresBlanks) {
    screen.setRules({{"example.com", false, true}});
    struct Case {
        const char* typed;
        const char* notice;
    } const cases[] = {
        {"   ", ""},
        {"EXAMPLE.com", "This website is already in the list."},
        {"  example.com ", "This website is already in the list."},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.typed);
        // Without this, a notice from the previous case would still be found and could hide a
        // missing one.
        closeNotices();
        add(each.typed);
        // The size stays 1 in each case: blanks add nothing and the other two match example.com
        // once trimmed and compared without case.
        EXPECT_EQ(screen.rules().size(), 1);
        EXPECT_EQ(notice(), each.notice);
        EXPECT_EQ(screen.findChild<QLineEdit*>()->text(), each.typed) << "a refused entry stays in the input";
    }
}

// The cases build on each other: the first renames row 0 to shop.example, and the three refusals
// after it must fall back to that address, not to example.com. The last changes only the case of
// the row's own address, so the duplicate check has to leave out the row being edited. Unlike an
// addition, a blank edit does raise a notice.
TEST_F(DomainSelectionScreenTest, AnEditObeysTheRulesOfAnAdditionAndARefusedOneRestoresTheOldAddress) {
    screen.setRules({{"example.com", false, true}, {"news.example", false, true}});
    struct Case {
        const char* typed;
        const char* stored;
        const char* notice;
    } const cases[] = {
        {"  shop.example  ", "shop.example", ""},
        {"", "shop.example", "Enter a website address."},
        {"   ", "shop.example", "Enter a website address."},
        {"NEWS.example", "shop.example", "This website is already in the list."},
        {"Shop.Example", "Shop.Example", ""},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.typed);
        closeNotices();
        editDomain(0, each.typed);
        EXPECT_EQ(screen.rules().at(0).domain, each.stored);
        // The cell is checked as well as the rule, because a refused text already stands in the
        // cell and has to be written back.
        EXPECT_EQ(table()->item(0, 0)->text(), each.stored);
        EXPECT_EQ(notice(), each.notice);
    }
    EXPECT_EQ(screen.rules().at(1).domain, "news.example");
}

TEST_F(DomainSelectionScreenTest, SwitchingTheDefaultKeepsEveryRuleAsItWas) {
    screen.setRules({{"a.example", false, true}, {"b.example", true, false}});
    screen.setAllowAllByDefault(true);
    radio("Block all websites by default")->click();
    EXPECT_FALSE(screen.allowAllByDefault());
    EXPECT_EQ(table()->item(0, 1)->text(), "Block");
    EXPECT_EQ(table()->item(1, 1)->text(), "Allow");
    // Uses its own spy because saved() returns only the first argument, and the default policy
    // travels as the second.
    QSignalSpy spy(&screen, &DomainSelectionScreen::saveRequested);
    button("Save Rules")->click();
    // Fatal on purpose: first() on an empty spy would be invalid.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.first().at(0).value<QList<DomainRule>>(),
              (QList<DomainRule>{{"a.example", false, true}, {"b.example", true, false}}));
    EXPECT_FALSE(spy.first().at(1).toBool());
}

TEST_F(DomainSelectionScreenTest, ActiveBoxesTypeFlipsAndRemovalChangeOnlyTheirOwnRule) {
    screen.setRules({{"a.example", false, true}, {"b.example", false, true}, {"c.example", true, true}});
    activeBox(1)->click();
    EXPECT_FALSE(screen.rules().at(1).isActive);
    EXPECT_EQ(activeBox(1)->accessibleName(), "Active: b.example");

    EXPECT_FALSE(table()->item(0, 1)->flags().testFlag(Qt::ItemIsEditable)) << "the type is no text to edit";
    // Emits the table's signal directly in place of a real double click; row 2, column 1 is the
    // type cell of c.example, which flips from Allow to Block.
    emit table()->cellDoubleClicked(2, 1);
    EXPECT_FALSE(screen.rules().at(2).isAllowed);
    EXPECT_EQ(table()->item(2, 1)->text(), "Block");

    QPushButton* remove = button("Remove Selected");
    EXPECT_FALSE(remove->isEnabled());
    table()->selectRow(0);
    EXPECT_TRUE(remove->isEnabled());
    remove->click();
    // With a.example gone, b.example keeps the inactive state from its box and c.example the
    // flipped type, so both changes survived the removal.
    EXPECT_EQ(saved(), (QList<DomainRule>{{"b.example", false, false}, {"c.example", false, true}}));
    EXPECT_EQ(table()->rowCount(), 2);
    // The box is fetched again since removal rebuilds the rows. A box still tied to its old index
    // 1 would change c.example and leave b.example inactive.
    activeBox(0)->click();
    EXPECT_TRUE(screen.rules().at(0).isActive) << "the rebuilt rows point at the rules that moved up";

    // Clears the current cell, so there is no row for the removal to act on.
    table()->setCurrentCell(-1, -1);
    remove->click();
    EXPECT_EQ(screen.rules().size(), 2) << "no current row removes nothing";
}

TEST_F(DomainSelectionScreenTest, TheActiveBoxAndItsTickAreSeenInBothThemes) {
    add("a.example");
    ScreenPixels::expectReadableInBothThemes(*activeBox(0), "Active: a.example");
}

// The editor's background follows a theme switch as its title's colour does, so the title stays readable.
TEST_F(DomainSelectionScreenTest, TheTitleStaysReadableAfterEachThemeSwitch) {
    QLabel* title = nullptr;
    // Text and point size together pick out the heading, in case another label carries the same
    // words.
    for (auto* label : screen.findChildren<QLabel*>())
        if (label->text() == "Website Rules" && label->font().pointSize() == 18) title = label;
    ASSERT_NE(title, nullptr);
    // The theme manager is shared by the whole process, so its mode is restored at the end. The
    // loop uses only non-fatal checks, which lets that last line run even after a failure.
    const int themeBefore = ThemeManager::instance()->currentMode();
    // Light comes twice so that the switch is seen in both directions, whatever mode was set
    // before.
    for (const int theme : {ThemeManager::Light, ThemeManager::Dark, ThemeManager::Light}) {
        SCOPED_TRACE(theme == ThemeManager::Light ? "switched to the light theme" : "switched to the dark theme");
        ThemeManager::instance()->setThemeMode(theme);
        const QImage picture = ScreenPixels::windowPicture(*title);
        const QRect area(title->mapTo(title->window(), QPoint(0, 0)), title->size());
        // Text covers the smaller part of the label, so the most frequent colour in its rectangle
        // is the background.
        const QRgb background = ScreenPixels::mostCommon(picture, area);
        int text = 0;
        // QRect's bottom() and right() are the last pixels inside the rectangle, hence the
        // inclusive bounds.
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (ScreenPixels::distance(picture.pixel(x, y), background) >= ScreenPixels::kContrast) ++text;
        EXPECT_GE(text, 40) << "the title hardly stands out from the background";
    }
    ThemeManager::instance()->setThemeMode(themeBefore);
}

TEST_F(DomainSelectionScreenTest, ReopeningWithTheStoredRulesDropsAbandonedEdits) {
    const QList<DomainRule> stored{{"a.example", false, true}};
    screen.setRules(stored);
    add("b.example");
    QSignalSpy cancelled(&screen, &DomainSelectionScreen::cancelRequested);
    button("Cancel")->click();
    EXPECT_EQ(cancelled.count(), 1);
    // Stands for opening the screen again: setRules() must replace the list, or b.example would
    // still be there.
    screen.setRules(stored);
    EXPECT_EQ(screen.rules(), stored);
    EXPECT_EQ(table()->rowCount(), 1);
}

TEST_F(DomainSelectionScreenTest, EveryControlHasAnAccessibleName) {
    // One rule is needed so that a row with its Active box exists to be checked.
    screen.setRules({{"a.example", false, true}});
    for (auto* control : screen.findChildren<QAbstractButton*>()) {
        // Leaves out buttons the keyboard cannot reach, such as the corner button Qt itself puts
        // into a table.
        if (control->focusPolicy() != Qt::NoFocus) {
            EXPECT_FALSE(control->accessibleName().isEmpty()) << control->metaObject()->className();
        }
    }
    EXPECT_FALSE(screen.findChild<QLineEdit*>()->accessibleName().isEmpty());
}

}  // namespace
