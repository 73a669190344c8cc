/*
 * Builds the device settings window: a fixed header, a scrolling column of captioned groups of
 * rows, and a bottom bar. The constructor calls setupUI, which makes the fonts, lets each build
 * method append its section to contentColumn, then wires the controls and applies the theme. The
 * small make methods return rows and buttons that carry object names, and applyTheme colours them
 * through one style sheet whose selectors use those names. Control changes go to handlers of this
 * class, or leave directly as signals for the host. Construction order matters, because wiring and
 * theming dereference widget pointers that the build methods fill in.
 */
#include "UI/Settings/DeviceSettingsScreen.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDebug>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"
#include "UI/Widgets/BottomBar.h"
#include "UI/Widgets/SettingsGroup.h"
#include "UI/Widgets/SpinnerWidget.h"
#include "UI/Widgets/ToggleSwitch.h"

#ifndef QUILLMERE_GIT_HASH
// Stands in when the build defines no hash. buildVersionRow shows the first seven characters, so
// this value appears whole.
#define QUILLMERE_GIT_HASH "0000000"
#endif

namespace {

// Used when the application font has no point size: Qt returns -1 from pointSizeF() for a font
// sized in pixels.
constexpr double kFallbackPointSize = 13;

// Starts from the application font so that the user's text size carries over, then changes the
// family and adds two points. A 13 point application font gives 15, and so does a pixel-sized one,
// through the fallback.
QFont makeBaseFont() {
    QFont font = QApplication::font();
    const double size = font.pointSizeF() > 0 ? font.pointSizeF() : kFallbackPointSize;
    font.setFamily(QStringLiteral("DM Sans"));
    font.setPointSizeF(size + 2);
    font.setWeight(QFont::Normal);
    // Guides Qt's font matching towards the system's own typeface if the family set above is not
    // installed.
    font.setStyleHint(QFont::System, QFont::PreferMatch);
    font.setHintingPreference(QFont::PreferDefaultHinting);
    font.setKerning(true);
    return font;
}

// Works on a copy, so family, hinting and kerning carry over from the source font and just size
// and weight differ.
QFont derived(const QFont& from, double pointSize, QFont::Weight weight) {
    QFont font = from;
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    return font;
}

// The object name is more than a label for debugging: applyTheme selects colours by it, so
// renaming one here means renaming its selector there. Text wraps by default, and callers that
// need a single line turn wrapping off afterwards. The parent may be null when a layout adopts the
// label next.
QLabel* label(const QString& text, const QString& name, const QFont& font, QWidget* parent) {
    auto* result = new QLabel(text, parent);
    result->setObjectName(name);
    result->setFont(font);
    result->setWordWrap(true);
    return result;
}

}  // namespace

// The device name is set in the initialiser list because setupUI already puts it into the name
// field. updateFromMainApp comes last, when all the widgets exist.
DeviceSettingsScreen::DeviceSettingsScreen(QWidget* parent) : QWidget(parent), currentDeviceName(defaultDeviceName()) {
    setWindowTitle(tr("Quillmere - Device Settings"));
    setObjectName("DeviceSettingsScreen");
    setMinimumSize(420, 520);
    resize(460, 560);
    // Without a screen Qt returns null here and the window keeps its default position. Otherwise
    // it is centred using the size set just above: on a 1920 by 1080 screen at the origin the
    // centre is (959, 539), and half of 460 by 560 is 230 by 280, so the window goes to (729,
    // 259).
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.center().x() - width() / 2, area.center().y() - height() / 2);
    }
    setupUI();
    // Connected after setupUI because applyTheme uses the title, scroll area, spinner and bottom
    // bar without null checks. setupUI has already applied the current theme once, so this covers
    // later changes.
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &DeviceSettingsScreen::applyTheme);
    updateFromMainApp();
}

// The fonts come first, since the row and label makers read them. Sections appear on screen in the
// order of the build calls. Wiring and theming follow once the widgets exist, and this must run
// just once per window, as a second run would build and connect everything again.
void DeviceSettingsScreen::setupUI() {
    baseFont = makeBaseFont();
    // With a 13 point application font the base is 15, which makes emphasis 16, captions 13 and
    // small text 13.5. The title stays at 16 whatever the system size is.
    emphasisFont = derived(baseFont, baseFont.pointSizeF() + 1, QFont::DemiBold);
    titleFont = derived(emphasisFont, 16, QFont::DemiBold);
    captionFont = derived(baseFont, baseFont.pointSizeF() - 2, QFont::Medium);
    smallFont = derived(baseFont, baseFont.pointSizeF() - 1.5, QFont::Normal);

    auto* screenLayout = new QVBoxLayout(this);
    screenLayout->setContentsMargins(0, 0, 0, 0);
    screenLayout->setSpacing(0);
    auto* mainContainer = new QWidget(this);
    mainContainer->setObjectName("mainContainer");
    // The stretch gives spare height to the container, so the bottom bar keeps its own height and
    // stays in place while the settings scroll.
    screenLayout->addWidget(mainContainer, 1);
    bottomBar = new BottomBar(false, this);
    screenLayout->addWidget(bottomBar);

    auto* containerLayout = new QVBoxLayout(mainContainer);
    containerLayout->setContentsMargins(10, 10, 10, 0);
    containerLayout->setSpacing(15);
    containerLayout->addWidget(buildHeader());

    scrollArea = new QScrollArea(mainContainer);
    scrollArea->setFrameShape(QFrame::NoFrame);
    // Lets the content follow the viewport's width. Long labels then wrap again on resize, which
    // matters because the horizontal scroll bar is switched off below.
    scrollArea->setWidgetResizable(true);
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* content = new QWidget();
    content->setObjectName("settingsContent");
    contentColumn = new QVBoxLayout(content);
    contentColumn->setSpacing(0);
    contentColumn->setContentsMargins(2, 0, 8, 14);
    // The scroll area takes ownership of the content, which was created without a parent. Its
    // layout is already installed at this point, as QScrollArea requires for the content to show.
    scrollArea->setWidget(content);
    containerLayout->addWidget(scrollArea, 1);

    buildDeviceNameSection();
    buildServerModeSection();
    buildGeneralSection();
    buildSoftwareUpdateSection();
    buildAccountSection();
    contentColumn->addWidget(buildDebugContainer());
    // Takes up leftover height in a tall window, so the sections stay packed at the top instead of
    // spreading out.
    contentColumn->addStretch();

    updateNetworkSharingRow();
    logStyleDiagnostics();
    // Runs after the builders because it needs the pointers they set, and because they give
    // switches their starting state. Connecting earlier would send those initial changes to the
    // handlers as if the user had made them.
    connectControls();
    applyTheme();
    switchingToServer = serverModeEnabled;
    updateToggleStates();
}

QWidget* DeviceSettingsScreen::buildHeader() {
    auto* header = new QWidget();
    header->setObjectName("settingsPlain");
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    backButton = new QPushButton(QStringLiteral("\u2190"), header);
    backButton->setObjectName("settingsBackButton");
    backButton->setAccessibleName(tr("Back"));
    backButton->setCursor(Qt::PointingHandCursor);
    backButton->setFixedSize(34, 34);
    row->addWidget(backButton, 0, Qt::AlignVCenter);
    // The tray menu's entry and this title share one translation.
    titleLabel = new QLabel(QCoreApplication::translate("SystemTrayManager", "Settings"), header);
    titleLabel->setFont(titleFont);
    row->addWidget(titleLabel, 1, Qt::AlignVCenter);
    row->addSpacing(30);
    return header;
}

// Adds a caption and an empty group below it, and returns the group for the caller to fill. The
// column is a parameter so that the debug section can stack its groups inside its own container.
// Both widgets start without a parent, and the column's layout gives them one.
SettingsGroup* DeviceSettingsScreen::addSectionCaption(QVBoxLayout* column, const QString& text) {
    QLabel* caption = label(text, "settingsCaption", captionFont, nullptr);
    caption->setWordWrap(false);
    caption->setContentsMargins(14, 18, 14, 6);
    column->addWidget(caption);
    auto* group = new SettingsGroup();
    column->addWidget(group);
    return group;
}

// The row's layout holds the text column as its first item and the optional trailing control as
// its second. rowText depends on that order. An empty title adds no label, so passing an empty
// title and detail yields a blank text column for the caller to fill, as buildVersionRow does.
QWidget* DeviceSettingsScreen::makeRow(const QString& title, const QString& detail, QWidget* trailing,
                                       QLabel** detailOut) {
    auto* row = new QWidget();
    row->setObjectName("settingsRow");
    row->setMinimumHeight(44);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(12);
    auto* text = new QVBoxLayout();
    text->setContentsMargins(0, 0, 0, 0);
    text->setSpacing(2);
    if (!title.isEmpty()) text->addWidget(label(title, "settingsRowTitle", baseFont, row));
    // A caller that asks for the detail label gets one even when the text is empty, so the pointer
    // it receives can be used to set the text later.
    if (!detail.isEmpty() || detailOut) {
        QLabel* detailLabel = label(detail, "settingsRowDetail", smallFont, row);
        text->addWidget(detailLabel);
        if (detailOut) *detailOut = detailLabel;
    }
    // The text column takes the spare width, which pushes the trailing control to the right edge.
    layout->addLayout(text, 1);
    if (trailing) {
        trailing->setParent(row);
        layout->addWidget(trailing, 0, Qt::AlignVCenter);
    }
    return row;
}

// The column of texts a row made by makeRow starts with.
QVBoxLayout* DeviceSettingsScreen::rowText(QWidget* row) {
    // Valid just for rows from makeRow, or those built on it. Rows from makeValueRow and
    // makeLinkRow begin with a widget instead of a nested layout, so layout() on their first item
    // gives null.
    return static_cast<QVBoxLayout*>(row->layout()->itemAt(0)->layout());
}

// Passes no trailing control to makeRow and then appends the control to the text column. A wide
// button thus sits under the description and does not squeeze it from the side.
QWidget* DeviceSettingsScreen::makeRowWithControlBelow(const QString& title, const QString& detail, QWidget* control,
                                                       QLabel** detailOut) {
    QWidget* row = makeRow(title, detail, nullptr, detailOut);
    QVBoxLayout* text = rowText(row);
    control->setParent(row);
    text->addSpacing(6);
    // Left alignment keeps the control at its natural width; without it the layout would stretch
    // it across the column.
    text->addWidget(control, 0, Qt::AlignLeft);
    return row;
}

// The state is set before the toggle is returned, so callers connect afterwards and do not hear
// about the initial value. makeRow makes the row the toggle's parent, which is how
// buildServerModeSection finds the row again.
ToggleSwitch* DeviceSettingsScreen::makeSwitchRow(SettingsGroup* group, const QString& title, bool checked,
                                                  const QString& detail) {
    auto* toggle = new ToggleSwitch();
    toggle->setChecked(checked);
    toggle->setAccessibleName(title);
    group->addRow(makeRow(title, detail, toggle));
    return toggle;
}

// Shows a dash until the caller sets a real value through valueOut. Unlike detailOut in makeRow,
// valueOut is written without a check and must not be null.
QWidget* DeviceSettingsScreen::makeValueRow(const QString& title, QLabel** valueOut) {
    auto* row = new QWidget();
    row->setObjectName("settingsRow");
    row->setMinimumHeight(40);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(12);
    QLabel* titleText = label(title, "settingsRowTitle", baseFont, row);
    titleText->setWordWrap(false);
    layout->addWidget(titleText);
    QLabel* value = label(QStringLiteral("-"), "settingsRowValue", baseFont, row);
    value->setWordWrap(false);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Lets the user select the value with the mouse and copy it.
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->setAccessibleName(title);
    layout->addWidget(value, 1);
    *valueOut = value;
    return row;
}

// The vertical margin of 6 plus the 4 pixels of padding that applyTheme gives links makes 10, the
// same as the margin of the other rows. The destructive flag just picks the object name, and
// through it the colour.
QWidget* DeviceSettingsScreen::makeLinkRow(QPushButton* button, bool destructive) {
    auto* row = new QWidget();
    row->setObjectName("settingsRow");
    row->setMinimumHeight(40);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 6, 14, 6);
    button->setParent(row);
    button->setObjectName(destructive ? "settingsDestructiveLink" : "settingsLink");
    button->setFlat(true);
    button->setFont(baseFont);
    button->setCursor(Qt::PointingHandCursor);
    // Copied once, so the button needs its text before it gets here, and later changes to the text
    // do not update the accessible name.
    button->setAccessibleName(button->text());
    layout->addWidget(button, 0, Qt::AlignLeft | Qt::AlignVCenter);
    layout->addStretch();
    return row;
}

// Returned without a parent; the row it is placed in adopts it. The visible text doubles as the
// accessible name, which a caller can replace when the text alone says too little.
QPushButton* DeviceSettingsScreen::makePill(const QString& text, bool destructive) {
    auto* pill = new QPushButton(text);
    pill->setObjectName(destructive ? "settingsDestructivePill" : "settingsPill");
    pill->setFont(smallFont);
    pill->setCursor(Qt::PointingHandCursor);
    pill->setAccessibleName(text);
    return pill;
}

void DeviceSettingsScreen::buildDeviceNameSection() {
    SettingsGroup* group = addSectionCaption(contentColumn, tr("Device Name"));
    auto* row = new QWidget();
    row->setObjectName("settingsRow");
    row->setMinimumHeight(44);
    auto* layout = new QHBoxLayout(row);
    // The side margin is 10 here, not 14, because the style sheet adds 4 pixels of padding inside
    // the field. Together they match the 14 of the other rows.
    layout->setContentsMargins(10, 6, 10, 6);
    nameInput = new QLineEdit(currentDeviceName, row);
    // Starts out equal to the text in the field. The field is filled before its signals are
    // connected, so this first text does not count as an edit.
    shownDeviceName = currentDeviceName;
    nameInput->setObjectName("settingsNameInput");
    nameInput->setFont(baseFont);
    nameInput->setPlaceholderText(
        tr("Enter a name for this device, or leave blank to use your computer's default name."));
    nameInput->setAccessibleName(tr("Device Name"));
    layout->addWidget(nameInput);
    group->addRow(row);
}

// Puts the switch and a spinner on two pages of one stack, so that one can replace the other in
// the same spot. The host is fixed to the switch's size, which keeps the row from shifting when
// the pages change.
QWidget* DeviceSettingsScreen::buildModeControl() {
    modeControlHost = new QWidget();
    modeControlHost->setObjectName("settingsPlain");
    modeControlHost->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    modeStack = new QStackedLayout(modeControlHost);
    modeStack->setContentsMargins(0, 0, 0, 0);
    modeStack->setSpacing(0);
    serverModeSwitch = new ToggleSwitch(modeControlHost);
    serverModeSwitch->setAccessibleName(tr("Server Mode"));
    // A requested change goes to confirmModeChange first. serverModeEnabled follows the switch's
    // toggled signal, which connectControls wires up separately.
    serverModeSwitch->setToggleRequestHandler([this](bool requested) { confirmModeChange(requested); });
    modeStack->addWidget(serverModeSwitch);
    spinnerContainer = new QWidget(modeControlHost);
    spinnerContainer->setObjectName("settingsPlain");
    auto* spinnerRow = new QHBoxLayout(spinnerContainer);
    spinnerRow->setContentsMargins(0, 0, 0, 0);
    spinnerRow->setAlignment(Qt::AlignCenter);
    modeSpinner = new SpinnerWidget(spinnerContainer);
    // The spinner is a square as high as the switch, so it fits the host without being clipped.
    const int side = serverModeSwitch->sizeHint().height();
    modeSpinner->setFixedSize(side, side);
    modeSpinner->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    modeSpinner->setFocusPolicy(Qt::NoFocus);
    spinnerRow->addWidget(modeSpinner);
    modeStack->addWidget(spinnerContainer);
    modeStack->setCurrentWidget(serverModeSwitch);
    modeControlHost->setFixedSize(serverModeSwitch->sizeHint());
    return modeControlHost;
}

void DeviceSettingsScreen::buildServerModeSection() {
    SettingsGroup* group = addSectionCaption(contentColumn, tr("Server Mode"));
    group->addRow(makeRow(tr("Server Mode"), tr("Lets your other devices browse the internet through this computer."),
                          buildModeControl(), &serverModeDetail));

    resetIdentitySwitch = new ToggleSwitch();
    resetIdentitySwitch->setAccessibleName(tr("Reset server identity"));
    resetIdentityOptionRow = makeRow(tr("Reset server identity"), QString(), resetIdentitySwitch);
    // Both identity rows are created up front and start hidden, so that later code can show or
    // hide them without rebuilding the group.
    resetIdentityOptionRow->hide();
    group->addRow(resetIdentityOptionRow);

    resetIdentityPill = makePill(tr("Reset Server Identity"), true);
    resetIdentityActionRow = makeRowWithControlBelow(
        QString(), tr("Creates a new identity for this server. All connected devices will need to reconnect."),
        resetIdentityPill);
    resetIdentityActionRow->hide();
    group->addRow(resetIdentityActionRow);

    preventSleepSwitch = makeSwitchRow(
        group, tr("Prevent Sleep"), false,
        tr("Keeps your computer awake so other devices can always connect to it. You can still put it to sleep "
           "manually."));
    // The toggle's parent is its row, because makeRow called setParent on it. The refusal message
    // needs that row in order to sit under the switch's own description.
    QWidget* sleepRow = preventSleepSwitch->parentWidget();
    preventSleepRefusedLabel = label(tr("The system did not accept this: the computer may still go to sleep."),
                                     "settingsPreventSleepRefused", smallFont, sleepRow);
    preventSleepRefusedLabel->setWordWrap(true);
    preventSleepRefusedLabel->hide();
    // Reaches the text column the same way as rowText: it is the first item in the row's layout.
    static_cast<QVBoxLayout*>(sleepRow->layout()->itemAt(0)->layout())->addWidget(preventSleepRefusedLabel);

    natRecheckPill = makePill(tr("Re-check Compatibility"), false);
    // natStatusLabel receives the detail label, so the detecting text is a starting value that can
    // be replaced in place.
    natModeRow = makeRowWithControlBelow(tr("NAT Mode"), tr("Detecting NAT mode…"), natRecheckPill, &natStatusLabel);
    natStatusLabel->setAccessibleName(tr("NAT Mode"));
    group->addRow(natModeRow);
}

QWidget* DeviceSettingsScreen::buildThemeSegments() {
    auto* segments = new QWidget();
    segments->setObjectName("settingsSegments");
    segments->setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(segments);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(2);
    // An exclusive group keeps at most one segment checked and unchecks the old one when another
    // is chosen.
    themeGroup = new QButtonGroup(this);
    themeGroup->setExclusive(true);
    const std::pair<QString, int> choices[] = {{tr("Light"), ThemeManager::Light},
                                               {tr("Dark"), ThemeManager::Dark},
                                               {tr("System"), ThemeManager::FollowSystem}};
    for (const auto& [text, id] : choices) {
        auto* segment = new QPushButton(text, segments);
        segment->setObjectName("settingsSegment");
        segment->setCheckable(true);
        segment->setFont(smallFont);
        segment->setCursor(Qt::PointingHandCursor);
        segment->setAccessibleName(tr("Appearance: %1").arg(text));
        // The theme mode itself serves as the button id. The current mode can therefore look up
        // its segment below, and connectControls can pass the id straight to the handler.
        themeGroup->addButton(segment, id);
        row->addWidget(segment);
    }
    // button() returns null for a mode that has no segment, and then none is checked. Checking
    // happens before the group is connected, so showing the saved mode does not set it again.
    if (QAbstractButton* current = themeGroup->button(ThemeManager::instance()->currentMode()))
        current->setChecked(true);
    return segments;
}

void DeviceSettingsScreen::buildGeneralSection() {
    SettingsGroup* group = addSectionCaption(contentColumn, tr("General"));
    // Open at Login and Analytics start from fixed values here, off and on, while the automatic
    // disconnect is read from the settings and defaults to on when the key is missing.
    autoStartSwitch = makeSwitchRow(group, tr("Open at Login"), false,
                                    tr("Automatically start Quillmere when you log in to your computer."));
    autoDisconnectSwitch = makeSwitchRow(group, tr("Disconnect Automatically"),
                                         QSettings().value("connection/autoDisconnectOnHealthFailure", true).toBool(),
                                         tr("Automatically disconnect the VPN if the server becomes unreachable."));
    // The account's website rules, open from either mode; the summary is filled by the host each time the screen
    // is shown.
    QPushButton* editRules = makePill(tr("Edit"), false);
    // Read aloud, "Edit" alone would not say what it edits, so the name set by makePill is
    // replaced.
    editRules->setAccessibleName(tr("Edit Website Rules"));
    // Connected here because the button is a local variable that connectControls cannot reach.
    connect(editRules, &QPushButton::clicked, this, &DeviceSettingsScreen::onEditDomainsClicked);
    group->addRow(makeRow(tr("Website Rules"), tr("All Websites"), editRules, &domainRulesSummaryLabel));
    group->addRow(makeRow(tr("Appearance"), QString(), buildThemeSegments()));
    analyticsSwitch = makeSwitchRow(group, tr("Analytics"), true,
                                    tr("Help improve Quillmere by sharing anonymous usage data and crash reports. No "
                                       "personal information or VPN traffic is collected."));
}

// Asks makeRow for a blank text column with the button at its right, then fills the column itself.
// The version comes first, followed by two messages that start empty and hidden and so take no
// space until shown.
QWidget* DeviceSettingsScreen::buildVersionRow() {
    checkNowPill = makePill(tr("Check Now"), false);
    QWidget* row = makeRow(QString(), QString(), checkNowPill);
    QVBoxLayout* text = rowText(row);
    versionLabel = label(
        tr("Version: %1 (%2)").arg(QCoreApplication::applicationVersion(), QStringLiteral(QUILLMERE_GIT_HASH).left(7)),
        "deviceSettingsVersionLabel", baseFont, row);
    versionLabel->setAccessibleName(tr("Version"));
    // Five presses on the version open the developer section.
    versionLabel->installEventFilter(this);
    text->addWidget(versionLabel);
    updateAvailableLabel = label(QString(), "settingsUpdateAvailable", smallFont, row);
    updateAvailableLabel->hide();
    text->addWidget(updateAvailableLabel);
    helperNotUpdatedLabel = label(QString(), "settingsHelperNotUpdated", smallFont, row);
    helperNotUpdatedLabel->setWordWrap(true);
    helperNotUpdatedLabel->hide();
    text->addWidget(helperNotUpdatedLabel);
    return row;
}

// Automatic checking counts as on when the setting has never been saved.
void DeviceSettingsScreen::buildSoftwareUpdateSection() {
    SettingsGroup* group = addSectionCaption(contentColumn, tr("Software Update"));
    autoCheckUpdatesSwitch = makeSwitchRow(group, tr("Automatically check for updates"),
                                           QSettings().value("autoCheckUpdates", true).toBool());
    group->addRow(buildVersionRow());
}

void DeviceSettingsScreen::buildAccountSection() {
    SettingsGroup* group = addSectionCaption(contentColumn, tr("Account"));
    group->addRow(makeValueRow(tr("Username"), &usernameValue));
    manageAccountLink = new QPushButton(tr("Manage Account"));
    // Starts disabled, which the style sheet shows in the secondary colour, until other code
    // enables it.
    manageAccountLink->setEnabled(false);
    group->addRow(makeLinkRow(manageAccountLink, false));
    // The devices of the account, in either mode: a client can see the servers it may use there too.
    auto* trustedDevicesLink = new QPushButton(tr("Trusted Devices"));
    group->addRow(makeLinkRow(trustedDevicesLink, false));
    connect(trustedDevicesLink, &QPushButton::clicked, this, &DeviceSettingsScreen::trustedDevicesRequested);
    reportIssueLink = new QPushButton(tr("Report an Issue"));
    group->addRow(makeLinkRow(reportIssueLink, false));
    signOutLink = new QPushButton(tr("Sign Out"));
    group->addRow(makeLinkRow(signOutLink, true));
}

// Reads the starting state from the settings, off by default, and stores each later change at
// once. The connection is made after the state is set, so opening the screen neither writes nor
// logs. The lambda keeps the raw key and logText pointers, so both must outlive the toggle; string
// literals do.
ToggleSwitch* DeviceSettingsScreen::addDebugSwitch(SettingsGroup* group, const QString& title, const char* key,
                                                   const char* logText) {
    ToggleSwitch* toggle = makeSwitchRow(group, title, QSettings().value(key, false).toBool());
    connect(toggle, &QCheckBox::toggled, this, [key, logText](bool checked) {
        QSettings().setValue(key, checked);
        qDebug() << logText << checked;
    });
    return toggle;
}

// Connects the click directly to a signal of this class, so the action itself is left to whoever
// listens. The signal takes no arguments, and Qt drops the checked flag that clicked carries.
void DeviceSettingsScreen::addDebugLink(SettingsGroup* group, const QString& text,
                                        void (DeviceSettingsScreen::*signal)()) {
    auto* link = new QPushButton(text);
    group->addRow(makeLinkRow(link, false));
    connect(link, &QPushButton::clicked, this, signal);
}

// Built even though it starts hidden, because connectControls dereferences its switches and the
// onboarding link. Keeping every debug group inside one container means a single show or hide
// covers them all.
QWidget* DeviceSettingsScreen::buildDebugContainer() {
    debugContainer = new QWidget();
    debugContainer->setObjectName("settingsPlain");
    debugContainer->hide();
    auto* column = new QVBoxLayout(debugContainer);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* title = new QLabel(tr("Debug"), debugContainer);
    title->setObjectName("settingsDebugTitle");
    title->setFont(emphasisFont);
    title->setContentsMargins(14, 24, 14, 0);
    column->addWidget(title);

    SettingsGroup* methods = addSectionCaption(column, tr("Connection Methods"));
    skipLocalNetworkSwitch =
        addDebugSwitch(methods, tr("Skip Local Network Discovery"), "debug_skip_local_network_discovery",
                       "Debug setting changed: Skip Local Network Discovery =");
    skipPublicIpSwitch = addDebugSwitch(methods, tr("Skip Public IP Attempts"), "debug_skip_public_ip",
                                        "Debug setting changed: Skip Public IP =");
    skipNatTraversalSwitch = addDebugSwitch(methods, tr("Skip NAT Traversal"), "debug_skip_nat_traversal",
                                            "Debug setting changed: Skip NAT Traversal =");
    skipProxyFallbackSwitch = addDebugSwitch(methods, tr("Skip Proxy Fallback"), "debug_skip_proxy_fallback",
                                             "Debug setting changed: Skip Proxy Fallback =");
    // Goes into the column and not the group, so it reads as a note beneath the card.
    QLabel* footnote = label(tr("Disable specific connection methods for debugging. A debug indicator will show "
                                "which methods are disabled."),
                             "settingsFootnote", smallFont, debugContainer);
    footnote->setContentsMargins(14, 6, 14, 0);
    column->addWidget(footnote);

    SettingsGroup* simulation = addSectionCaption(column, tr("Simulation"));
    addDebugLink(simulation, tr("Force next connection to fail"),
                 &DeviceSettingsScreen::debugForceConnectionFailureRequested);
    auto* refreshErrors = new QPushButton(tr("Simulate 3x token refresh error"));
    simulation->addRow(makeLinkRow(refreshErrors, false));
    connect(refreshErrors, &QPushButton::clicked, this, [] {
        // Names its organisation and application explicitly, whereas the other settings here use
        // the default QSettings constructor, which takes both from the application object.
        QSettings(QStringLiteral("Quillmere"), QStringLiteral("QuillmereApp"))
            .setValue("debug_simulate_refresh_other_error", 3);
    });
    // Made with makeSwitchRow instead of addDebugSwitch: the stored value is read here, but a
    // change is forwarded as a signal and not saved on the spot.
    forceEmptyServerListSwitch = makeSwitchRow(simulation, tr("Simulate empty server list"),
                                               QSettings().value("debug_force_empty_server_list", false).toBool());

    SettingsGroup* previews = addSectionCaption(column, tr("UI Previews"));
    reconnectToastSwitch = makeSwitchRow(previews, tr("Show reconnect toast overlay"), false);
    addDebugLink(previews, tr("Update banner (auto-hides 10s)"),
                 &DeviceSettingsScreen::debugShowBlockingUpdateOverlayRequested);

    SettingsGroup* notifications = addSectionCaption(column, tr("Notifications & Updates"));
    addDebugLink(notifications, tr("Update notification (platform-native)"),
                 &DeviceSettingsScreen::debugTestUpdateNotificationRequested);
    addDebugLink(notifications, tr("Update snooze dialog"), &DeviceSettingsScreen::debugTestSnoozeDialogRequested);

    SettingsGroup* other = addSectionCaption(column, tr("Other"));
    resetOnboardingLink = new QPushButton(tr("Reset onboarding (show welcome next launch)"));
    other->addRow(makeLinkRow(resetOnboardingLink, false));
    return debugContainer;
}

// Call it once, after all the sections are built. A second call would connect everything twice and
// run each handler twice per change. Controls held in local variables, and the switches from
// addDebugSwitch, are connected where they are created.
void DeviceSettingsScreen::connectControls() {
    connect(backButton, &QPushButton::clicked, this, &DeviceSettingsScreen::onBackClicked);
    // textChanged fires for each change, including those made by code, while editingFinished waits
    // for Return or for the field to lose focus.
    connect(nameInput, &QLineEdit::textChanged, this, &DeviceSettingsScreen::onDeviceNameChanged);
    connect(nameInput, &QLineEdit::editingFinished, this, &DeviceSettingsScreen::onDeviceNameEditingFinished);
    connect(serverModeSwitch, &QCheckBox::toggled, this, [this](bool checked) {
        // The flag is updated before the handler runs, so code reached from onServerToggled
        // already sees the new mode.
        serverModeEnabled = checked;
        onServerToggled(checked);
    });
    connect(resetIdentityPill, &QPushButton::clicked, this, &DeviceSettingsScreen::onResetServerIdentityClicked);
    connect(preventSleepSwitch, &QCheckBox::toggled, this, &DeviceSettingsScreen::onPreventSleepToggled);
    connect(natRecheckPill, &QPushButton::clicked, this, &DeviceSettingsScreen::onNetworkSharingRecheckClicked);
    connect(autoStartSwitch, &QCheckBox::toggled, this, &DeviceSettingsScreen::onAutoStartToggled);
    connect(autoDisconnectSwitch, &QCheckBox::toggled, this, &DeviceSettingsScreen::onAutoDisconnectToggled);
    // Toggled, not clicked: assistive technology toggles a checkable segment without a click.
    connect(themeGroup, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        // Switching segments emits idToggled twice: going from Light to Dark reports Light
        // unchecked and Dark checked. Passing on just the checked one gives a single theme change.
        if (checked) onThemeButtonClicked(id);
    });
    connect(analyticsSwitch, &QCheckBox::toggled, this, &DeviceSettingsScreen::onAnalyticsToggled);
    connect(autoCheckUpdatesSwitch, &QCheckBox::toggled, this, &DeviceSettingsScreen::onAutoCheckUpdatesToggled);
    connect(checkNowPill, &QPushButton::clicked, this, &DeviceSettingsScreen::onCheckForUpdatesClicked);
    connect(manageAccountLink, &QPushButton::clicked, this, &DeviceSettingsScreen::onManageAccountClicked);
    connect(reportIssueLink, &QPushButton::clicked, this, &DeviceSettingsScreen::reportIssueRequested);
    connect(signOutLink, &QPushButton::clicked, this, &DeviceSettingsScreen::onLogoutClicked);
    connect(forceEmptyServerListSwitch, &QCheckBox::toggled, this,
            &DeviceSettingsScreen::debugForceEmptyServerListToggled);
    connect(reconnectToastSwitch, &QCheckBox::toggled, this, &DeviceSettingsScreen::debugReconnectToastToggled);
    connect(resetOnboardingLink, &QPushButton::clicked, this, &DeviceSettingsScreen::debugResetOnboardingRequested);
}

// setupUI calls this before applyTheme, so the log shows the style sheets as they were before this
// screen's own styling. Empty sheets log just their length.
void DeviceSettingsScreen::logStyleDiagnostics() const {
    const QString appSheet = qApp->styleSheet();
    qDebug() << "[DeviceSettingsScreen] QApplication stylesheet length=" << appSheet.size();
    if (!appSheet.isEmpty()) qDebug() << "[DeviceSettingsScreen] QApplication stylesheet=" << appSheet;
    qDebug() << "[DeviceSettingsScreen] DeviceSettingsScreen stylesheet length=" << styleSheet().size();
    if (!styleSheet().isEmpty()) qDebug() << "[DeviceSettingsScreen] DeviceSettingsScreen stylesheet=" << styleSheet();
    qDebug() << "[DeviceSettingsScreen] Theme stylesheet sample=" << ThemeManager::instance()->themeStyleSheet();
    QStringList families = QFontDatabase::families();
    // Sorted so that the ten names logged do not depend on the order the font database returns.
    // With fewer than ten families, all are logged.
    families.sort();
    qDebug() << "[DeviceSettingsScreen] Available families (first 10):" << families.mid(0, 10);
    const QFont font = QApplication::font();
    qDebug() << "[DeviceSettingsScreen] QApplication base font ->" << font.family() << font.pointSizeF()
             << font.weight();
    // QFont holds what was requested and QFontInfo what the system really uses, so logging both
    // reveals a substituted font.
    const QFontInfo resolved(font);
    qDebug() << "[DeviceSettingsScreen] QApplication base font resolved ->" << resolved.family()
             << resolved.pointSizeF() << resolved.weight();
}

// Recomputes the colours from the current theme and replaces the style sheets whole, so it can run
// any number of times. Widgets inside the scroll content are matched by object name, while the
// header, spinner and bottom bar lie beyond that sheet's reach or need a colour set directly.
void DeviceSettingsScreen::applyTheme() {
    ThemeManager* theme = ThemeManager::instance();
    const bool dark = theme->isDarkMode();
    const QString card = ThemeManager::toRgbaString(theme->cardColor());
    const QString border = ThemeManager::toRgbaString(theme->borderColor());
    const QString text = theme->textColor().name();
    const QString secondary = theme->secondaryTextColor().name();
    const QString accent = theme->accentColor().name();
    // A factor below 100 makes lighter() darken instead. Hovered links therefore brighten on a
    // dark theme and darken on a light one, moving away from the background in both cases.
    const QString accentHover = theme->accentColor().lighter(dark ? 125 : 90).name();
    const QString destructive = QStringLiteral("#e74c3c");
    // Derived from the theme so that buttons stand out from the card. On a dark theme a card with
    // an HSV value of 40 gives buttons at 54, and 64 on hover; on a light theme buttons are
    // slightly lighter than the background and darken on hover.
    const QString pill = (dark ? theme->cardColor().lighter(135) : theme->backgroundColor().lighter(103)).name();
    const QString pillHover = (dark ? theme->cardColor().lighter(160) : theme->backgroundColor().darker(104)).name();

    // The container is a local variable in setupUI, so it is looked up by its object name.
    if (auto* container = findChild<QWidget*>("mainContainer"))
        container->setStyleSheet(QStringLiteral("QWidget#mainContainer { background-color: %1; border-radius: 0px; }")
                                     .arg(ThemeManager::toRgbaString(theme->backgroundColor())));
    titleLabel->setStyleSheet(QStringLiteral("color: %1; border: none; background-color: transparent;").arg(text));
    backButton->setStyleSheet(QStringLiteral("QPushButton { background-color: transparent; border: none; font-size: "
                                             "16px; padding: 0px; margin: 0px; color: %1; }")
                                  .arg(text));
    scrollArea->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }") +
                              UiStyle::verticalScrollBarStyleSheet(theme->borderColor().name()));
    // Stops the viewport from painting its own background, so the container's colour shows
    // through.
    scrollArea->viewport()->setAutoFillBackground(false);
    // Rules with an object name outrank the plain QLabel rule, which acts as the default text
    // colour. Between rules of equal weight the later one wins, so the destructive pill's colour
    // has to stay after the rule it shares with the normal pill. The nine placeholders follow the
    // order of the arguments to arg().
    scrollArea->widget()->setStyleSheet(
        QStringLiteral(
            "QWidget#settingsContent, QWidget#settingsRow, QWidget#settingsPlain { background: transparent; border: "
            "none; }"
            "QFrame#settingsGroup { background-color: %1; border: 1px solid %2; border-radius: 12px; }"
            "QLabel { background: transparent; border: none; color: %3; }"
            "QLabel#settingsCaption, QLabel#settingsRowDetail, QLabel#settingsRowValue, QLabel#settingsFootnote { "
            "color: %4; }"
            "QLabel#settingsUpdateAvailable, QLabel#settingsPreventSleepRefused { color: #ff3b30; font-weight: 600; }"
            "QLineEdit#settingsNameInput { background: transparent; border: none; color: %3; padding: 6px 4px; "
            "selection-background-color: %5; }"
            "QPushButton#settingsLink, QPushButton#settingsDestructiveLink { background: transparent; border: none; "
            "text-align: left; padding: 4px 0px; color: %5; }"
            "QPushButton#settingsLink:hover { color: %6; }"
            "QPushButton#settingsLink:disabled { color: %4; }"
            "QPushButton#settingsDestructiveLink { color: %7; }"
            "QPushButton#settingsPill, QPushButton#settingsDestructivePill { background-color: %8; color: %3; border: "
            "1px solid %2; border-radius: 8px; padding: 5px 12px; }"
            "QPushButton#settingsPill:hover, QPushButton#settingsDestructivePill:hover { background-color: %9; }"
            "QPushButton#settingsPill:disabled { color: %4; }"
            "QPushButton#settingsDestructivePill { color: %7; }"
            "QWidget#settingsSegments { background-color: %8; border: none; border-radius: 8px; }"
            "QPushButton#settingsSegment { background: transparent; border: none; border-radius: 6px; padding: 4px "
            "10px; color: %4; }"
            "QPushButton#settingsSegment:hover { color: %3; }"
            "QPushButton#settingsSegment:checked { background-color: %5; color: white; }")
            .arg(card, border, text, secondary, accent, accentHover, destructive, pill, pillHover));
    // The spinner takes its colour through a setter, so the style sheet above does not cover it.
    modeSpinner->setColor(theme->accentColor());
    bottomBar->applyTheme();
}
