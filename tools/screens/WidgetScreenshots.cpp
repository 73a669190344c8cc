/*
 * Stages single widgets and in-app overlays with fixed sample content. Builders of a widget wrap
 * it with page, which adds the margin and sets the window size; builders of an overlay start from
 * overlayHost and let InApp put a banner, prompt or sheet on it. Either way the outermost widget
 * is returned without a parent, for the caller to own. Colours are read from the theme while a
 * builder runs, so the theme has to be chosen before the case is built.
 */
#include "WidgetScreenshots.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "UI/HelperInstallNotice.h"
#include "UI/Overlays/InApp.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"
#include "UI/Widgets/BottomBar.h"
#include "UI/Widgets/ConnectControl.h"
#include "UI/Widgets/ConnectDockCap.h"
#include "UI/Widgets/CopyButton.h"
#include "UI/Widgets/ElidedLabel.h"
#include "UI/Widgets/IconHelpers.h"
#include "UI/Widgets/SettingsGroup.h"
#include "UI/Widgets/SpinnerWidget.h"
#include "UI/Widgets/ToggleSwitch.h"
#include "UI/Widgets/WindowTitleBar.h"

namespace {

ThemeManager* theme() { return ThemeManager::instance(); }

// A page of the theme's background around the content.
QWidget* page(QWidget* content, const QSize& size, int margin = 16) {
    auto* window = new QWidget();
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(margin, margin, margin, margin);
    // From here the window owns the content, which is why the builders create theirs without a
    // parent and the caller deletes only the window.
    content->setParent(window);
    layout->addWidget(content);
    // The size includes the margin on both sides. The dock's 392 by 302 with a margin of 16 leaves
    // 360 by 270, exactly its fixed size.
    window->resize(size);
    return window;
}

QLabel* plainLabel(const QString& text, QWidget* parent, bool secondary = false) {
    auto* label = new QLabel(text, parent);
    label->setFont(UiStyle::dmSans(11, QFont::Normal));
    // The colour is written into the style sheet as it is now; a later change of theme does not
    // reach this label.
    label->setStyleSheet(UiStyle::labelStyleSheet(secondary ? theme()->secondaryTextColor() : theme()->textColor()));
    return label;
}

// The connect dock as the device list shows it: the cap on the card colour with the button resting in it.
QWidget* connectDock(int state, bool enabled) {
    auto* dock = new QWidget();
    // The parts are placed by hand and have to add up to this size: the cap covers 84 to 200 from
    // the top and the filler 200 to 270, so the card colour runs on without a gap.
    dock->setFixedSize(360, 270);
    auto* cap = new ConnectDockCap(dock);
    cap->setGeometry(0, 84, 360, 116);
    cap->setColors(theme()->cardColor(), theme()->isDarkMode());
    auto* filler = new QWidget(dock);
    filler->setGeometry(0, 200, 360, 70);
    filler->setStyleSheet(QStringLiteral("background-color: %1;").arg(theme()->cardColor().name()));
    // Created after the cap and the filler, so it is stacked above both where they overlap.
    auto* control = new ConnectControl(dock);
    control->move(105, 103);
    control->setColors(theme()->cardColor(), theme()->isDarkMode());
    control->setState(state);
    // Separate from the state: connecting and disconnecting are shown disabled, and the disabled
    // case is the idle state with this set to false.
    control->setEnabled(enabled);
    auto* status = plainLabel(QString(), dock);
    // The dot takes the control's colour, so this has to come after setState. The label recognises
    // the markup by itself and draws it as rich text.
    status->setText(QStringLiteral("<span style='color:%1'>\u25CF</span> %2")
                        .arg(control->stateColor().name(), QStringLiteral("Home-PC")));
    status->setGeometry(16, 12, 200, 24);
    return page(dock, QSize(392, 302));
}

QWidget* copyRows() {
    auto* rows = new QWidget();
    auto* layout = new QVBoxLayout(rows);
    // Adds one line of caption, value and copy button. The row starts without a parent and is
    // taken over by the column's layout at the end.
    const auto addRow = [&](const QString& caption, const QString& value) {
        auto* row = new QHBoxLayout();
        row->addWidget(plainLabel(caption, rows, true));
        auto* label = plainLabel(value, rows);
        // The stretch gives the value all spare width, so the buttons line up at the right edge
        // however long the texts are.
        row->addWidget(label, 1);
        // The button is given the label and not a copy of the text, so the label has to live as
        // long as the button; both are children of rows.
        row->addWidget(new CopyButton(label, rows));
        layout->addLayout(row);
    };
    addRow("Tunnel address", "100.142.17.203");
    addRow("Public key", "kP1x7pE4wq3v0bqZ9hY2mXc1+Qy8bT4uW5oR6sN0aEk=");
    // A lone dash in place of an address shows the row when there is no endpoint to copy.
    addRow("Endpoint", "-");
    return page(rows, QSize(460, 140));
}

QWidget* iconRow() {
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    // The first device is drawn online as Home-PC, the second offline as Laptop, so both icons
    // stand side by side.
    for (const bool online : {true, false}) {
        auto* device = new QLabel(row);
        device->setPixmap(deviceIconPixmap(online));
        layout->addWidget(device);
        layout->addWidget(plainLabel(online ? "Home-PC" : "Laptop", row));
    }
    for (const char* name : {"copy", "check", "trash"}) {
        QPushButton* button = makeIconButton(row);
        // The icon and the button's style sheet get the same colour, so they have to be changed
        // together.
        button->setIcon(tintedIcon(name, theme()->secondaryTextColor()));
        button->setStyleSheet(iconButtonStyleSheet(theme()->secondaryTextColor()));
        layout->addWidget(button);
    }
    // Keeps the icons together at the left instead of spreading them over the page.
    layout->addStretch(1);
    return page(row, QSize(360, 72));
}

QWidget* settingsGroup(bool firstRowHidden) {
    auto* holder = new QWidget();
    // Set on the holder and passed down to the group by the style sheet cascade. It applies only
    // while the group is a QFrame with the object name settingsGroup; otherwise the card
    // background is missing.
    holder->setStyleSheet(QStringLiteral("QFrame#settingsGroup { background-color: %1; border-radius: 14px; }")
                              .arg(theme()->cardColor().name()));
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* group = new SettingsGroup(holder);
    // Returns the row so that the caller can hide it later; the switch takes its state and its
    // enabled flag separately.
    const auto addSwitchRow = [&](const QString& text, bool checked, bool enabled) {
        auto* row = new QWidget();
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(14, 10, 14, 10);
        rowLayout->addWidget(plainLabel(text, row), 1);
        auto* toggle = new ToggleSwitch(row);
        toggle->setChecked(checked);
        toggle->setEnabled(enabled);
        rowLayout->addWidget(toggle);
        group->addRow(row);
        return row;
    };
    QWidget* first = addSwitchRow("Start Quillmere at sign-in", true, true);
    addSwitchRow("Check for updates automatically", false, true);
    // On but disabled, so the picture also covers a switch that the user cannot change.
    addSwitchRow("Keep this PC awake while serving", true, false);
    // Hidden only after all rows are in, so the group has to cope with a first row that goes away
    // and leaves the second one at the top.
    if (firstRowHidden) first->hide();
    layout->addWidget(group);
    layout->addStretch(1);
    return page(holder, QSize(400, 200));
}

QWidget* elidedLabels() {
    auto* column = new QWidget();
    auto* layout = new QVBoxLayout(column);
    // Far wider than the page, which leaves at most 208 of its 240 pixels inside the margins, so
    // the text has to be cut.
    const QString longName = "Living-room media server behind the second router on the ground floor";
    // The same text is cut once at the end and once in the middle, for comparison.
    for (const auto mode : {Qt::ElideRight, Qt::ElideMiddle}) {
        auto* label = new ElidedLabel(longName, column);
        label->setElideMode(mode);
        label->setZeroMinimumWidth(true);
        label->setStyleSheet(UiStyle::labelStyleSheet(theme()->textColor()));
        layout->addWidget(label);
    }
    // Fits the width, so it should appear in full; elide mode and minimum width stay at their
    // defaults.
    auto* shortLabel = new ElidedLabel("Home-PC", column);
    shortLabel->setStyleSheet(UiStyle::labelStyleSheet(theme()->textColor()));
    layout->addWidget(shortLabel);
    return page(column, QSize(240, 110));
}

QWidget* bottomBar(bool cog, bool badge) {
    auto* bar = new BottomBar(cog);
    bar->setBadgeVisible(badge);
    // The smaller margin of 8 leaves the bar 404 by 44 pixels.
    return page(bar, QSize(420, 60), 8);
}

QWidget* spinners() {
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    for (const int side : {20, 32, 48}) {
        auto* spinner = new SpinnerWidget(row);
        // A fixed square for each size, so the layout can neither stretch nor squeeze the
        // spinners.
        spinner->setFixedSize(side, side);
        spinner->setColor(theme()->accentColor());
        layout->addWidget(spinner);
    }
    layout->addStretch(1);
    return page(row, QSize(200, 80));
}

QWidget* titleBar() {
    auto* bar = new WindowTitleBar();
    bar->setTitle("Quillmere");
    // Leaves the bar 404 by 40 pixels.
    return page(bar, QSize(420, 56), 8);
}

// A screen-sized host with some content under the overlay.
QWidget* overlayHost() {
    auto* host = new QWidget();
    // Set before any overlay is added, so the InApp calls find a host that already has its final
    // size.
    host->resize(420, 520);
    auto* layout = new QVBoxLayout(host);
    layout->addWidget(plainLabel("My devices", host));
    for (const char* name : {"Home-PC", "Office", "Laptop"}) layout->addWidget(plainLabel(name, host, true));
    layout->addStretch(1);
    return host;
}

QWidget* banner(bool info, bool sticky) {
    QWidget* host = overlayHost();
    // The text follows the info flag, while sticky is independent of it; the table pairs the error
    // with a passing banner and the information with a sticky one.
    InApp::showNoticeBanner(host,
                            info ? QStringLiteral("An update is ready. It is installed when Quillmere restarts.")
                                 : QStringLiteral("The server did not answer. Check that it is online and try "
                                                  "again."),
                            info, sticky);
    return host;
}

// The first screen's word on a helper that this start could not update, after an update.
QWidget* helperNotUpdatedBanner() {
    QWidget* host = overlayHost();
    // The last two arguments are info and sticky, as in banner above: this one is shown as an
    // error and stays.
    InApp::showNoticeBanner(
        host, HelperInstallNotice::forFirstScreen(MainApp::HelperInstallOutcome::Dismissed, "2.4.0"), false, true);
    return host;
}

QWidget* prompt(bool destructive) {
    QWidget* host = overlayHost();
    // One flag picks the wording and the destructive look together, so the two cannot disagree.
    // The callback is empty, so confirming has no effect.
    InApp::showPrompt(host, destructive ? "Remove Device" : "Sign out",
                      destructive ? "Laptop will no longer reach this server." : "You can sign in again at any time.",
                      destructive ? "Remove" : "Sign out", destructive, [] {});
    return host;
}

QWidget* presentedSheet() {
    QWidget* host = overlayHost();
    // Created without a parent, because it is handed to the host further down.
    auto* sheet = new QFrame();
    sheet->setObjectName("screensSheet");
    // The name given here has to equal the object name above, or the card style does not match the
    // frame.
    sheet->setStyleSheet(InApp::sheetCardStyleSheet("screensSheet"));
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(18, 16, 18, 14);
    auto* title = new QLabel("Set up this server", sheet);
    // False for the heading and true for the text below it, so the two get different label styles.
    title->setStyleSheet(InApp::sheetLabelStyleSheet(false));
    layout->addWidget(title);
    auto* text = new QLabel("Keep this PC on and connected. Your other devices can now reach it.", sheet);
    // The sentence is wider than the sheet; without wrapping it would be cut off or force the
    // sheet wider.
    text->setWordWrap(true);
    text->setStyleSheet(InApp::sheetLabelStyleSheet(true));
    layout->addWidget(text);
    auto* done = new QPushButton("Done", sheet);
    done->setStyleSheet(InApp::sheetButtonStyleSheet(true, false));
    layout->addWidget(done);
    // Called once the sheet has all its contents, so its size can be worked out from them. The
    // empty last argument passes nothing to run.
    InApp::presentSheet(host, sheet, {});
    // The host is not on screen yet, so this only marks the sheet to appear together with it.
    sheet->show();
    return host;
}

}  // namespace

// Builders without parameters are entered directly; the others are wrapped in a lambda that fixes
// their arguments. Nothing is built until a case is run.
ScreenshotCases widgetScreenshots() {
    return {
        {"connect-control", "idle", [] { return connectDock(ConnectControl::Idle, true); }},
        {"connect-control", "connecting", [] { return connectDock(ConnectControl::Connecting, false); }},
        {"connect-control", "connected", [] { return connectDock(ConnectControl::Connected, true); }},
        {"connect-control", "warning", [] { return connectDock(ConnectControl::Warning, true); }},
        {"connect-control", "failed", [] { return connectDock(ConnectControl::Failed, true); }},
        {"connect-control", "disconnecting", [] { return connectDock(ConnectControl::Disconnecting, false); }},
        {"connect-control", "disabled", [] { return connectDock(ConnectControl::Idle, false); }},
        {"copy-button", "rows", copyRows},
        {"icons", "devices-and-buttons", iconRow},
        {"settings-group", "toggles", [] { return settingsGroup(false); }},
        {"settings-group", "first-row-hidden", [] { return settingsGroup(true); }},
        {"elided-label", "long-and-short", elidedLabels},
        {"bottom-bar", "with-settings", [] { return bottomBar(true, false); }},
        {"bottom-bar", "update-badge", [] { return bottomBar(true, true); }},
        {"bottom-bar", "without-settings", [] { return bottomBar(false, false); }},
        {"spinner", "sizes", spinners},
        {"window-title-bar", "default", titleBar},
        {"notice-banner", "error", [] { return banner(false, false); }},
        {"notice-banner", "info-sticky", [] { return banner(true, true); }},
        {"notice-banner", "helper-not-updated", [] { return helperNotUpdatedBanner(); }},
        {"prompt", "confirm", [] { return prompt(false); }, 500},
        {"prompt", "destructive", [] { return prompt(true); }, 500},
        {"presented-sheet", "open", presentedSheet},
    };
}
