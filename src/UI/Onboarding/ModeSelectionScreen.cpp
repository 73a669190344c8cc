/*
 * Offers two panels, server and client, side by side in a box over the globe frame, and turns a
 * click on either into a signal. makePanel() builds both from the same parts; the server panel
 * then gets an extra "start fresh" tick box, hidden until setResetOptionVisible(true). Each click
 * is tracked first and emitted second, and the screen itself changes nothing about the mode.
 * applyTheme() runs after the widgets are built and again on every theme change.
 */
#include "UI/Onboarding/ModeSelectionScreen.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "Analytics/QuillmereAnalyticsManager.h"
#include "UI/Onboarding/FlowLabel.h"
#include "UI/Onboarding/OnboardingFrame.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"

namespace {

constexpr int kBoxMinimumWidth = 340;
constexpr int kBoxMaximumWidth = 500;
constexpr int kRowSpacing = 16;
const QString kScreenName = QStringLiteral("ModeSelectionScreen");

Quillmere::Analytics::QuillmereAnalyticsManager& analytics() {
    return Quillmere::Analytics::QuillmereAnalyticsManager::instance();
}

}  // namespace

ModeSelectionScreen::ModeSelectionScreen(QWidget* parent) : QWidget(parent) {
    Onboarding::setWindowSettings(this, tr("Quillmere - Choose Mode"), QSize(520, 440), QSize(560, 480));
    setObjectName("modeSelectionScreen");
    setAutoFillBackground(true);
    setAttribute(Qt::WA_TranslucentBackground, false);
    Onboarding::centreOnPrimaryScreen(this);

    QVBoxLayout* content = Onboarding::makeScreenContainer(this, 16, 12);
    frame = new OnboardingFrame({"modeWorldMap", "modeMapOverlay", 380, 1, OnboardingFrame::kCardCornerRadius, false},
                                content->parentWidget());
    frame->setObjectName("modeMapWrapper");
    frame->overlayLayout()->setContentsMargins(20, 20, 20, 20);
    frame->overlayLayout()->setSpacing(12);

    box = new QWidget(frame->overlay());
    box->setObjectName("modeOverlayBox");
    box->setAttribute(Qt::WA_StyledBackground, true);
    // Minimum in height makes the size hint the least height, so a tight window cannot squeeze the
    // box and cut its texts off.
    box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    box->setMinimumWidth(kBoxMinimumWidth);
    box->setMaximumWidth(kBoxMaximumWidth);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(18, 18, 18, 18);
    boxLayout->setSpacing(12);
    auto* row = new QHBoxLayout();
    row->setSpacing(kRowSpacing);
    row->setContentsMargins(0, 10, 0, 0);
    row->setAlignment(Qt::AlignCenter);
    server = makePanel(QStringLiteral("\U0001F5A5\uFE0F"), tr("Setup as Server"),
                       tr("Make this your home server so your other devices can connect to it securely from anywhere."),
                       box);
    startFresh = new QCheckBox(tr("Start fresh (reset this server)"), server.widget);
    startFresh->setAccessibleName(startFresh->text());
    // Hidden explicitly, because isResetOptionVisible() and the server click both rely on
    // isHidden().
    startFresh->hide();
    auto* serverLayout = static_cast<QVBoxLayout*>(server.widget->layout());
    // The panel's layout holds icon, title, description, gap and button at 0 to 4. The button's
    // index less 1 is 3, so the tick box lands between the description and the gap, and the gap
    // still separates it from the button. A change to the order in makePanel() must be matched
    // here. The cast above holds because makePanel() gives the panel a QVBoxLayout.
    serverLayout->insertWidget(serverLayout->indexOf(server.button) - 1, startFresh);
    client = makePanel(QStringLiteral("\U0001F4BB"), tr("Setup as Client"),
                       tr("Connect this computer to an existing Quillmere server and use it as your internet gateway."),
                       box);
    row->addWidget(server.widget);
    row->addWidget(client.widget);
    boxLayout->addLayout(row);
    // The descriptions wrap to their share of the box before the first layout has given them a width.
    const int fallback = ((std::min(width() - 74, kBoxMaximumWidth) - kRowSpacing - 36) / 2) - 32;
    // With the initial width of 560: 560 - 74 = 486, which is under the maximum of 500; less 16
    // between the panels and 36 for the box's margins leaves 434, half of that is 217, and less 32
    // for a panel's margins gives 185. The 74 equals the margins of container, frame and overlay
    // (16 + 1 + 20) on both sides. Changing one of those margins means changing this sum.
    server.description->fallbackWidth = fallback;
    client.description->fallbackWidth = fallback;

    frame->overlayLayout()->addStretch(2);
    // An aligned widget is sized from its hint instead of filling the row, so the descriptions'
    // fallback width has a say in the box's first height.
    frame->overlayLayout()->addWidget(box, 0, Qt::AlignCenter);
    frame->overlayLayout()->addStretch(2);
    content->addWidget(frame, 1);

    connect(server.button, &QPushButton::clicked, this, &ModeSelectionScreen::onSetupAsServerClicked);
    connect(client.button, &QPushButton::clicked, this, &ModeSelectionScreen::onConnectClicked);
    applyTheme();
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &ModeSelectionScreen::applyTheme);
}

// The click is recorded before the choice goes out: its event carries the mode the person chose from and comes
// before the switch's own events and the next screen's.
void ModeSelectionScreen::onSetupAsServerClicked() {
    analytics().trackButtonClick(QStringLiteral("SetupAsServer"), kScreenName);
    // The tick counts only while its box is offered; a hidden box means false, whatever its state.
    emit serverModeSelected(!startFresh->isHidden() && startFresh->isChecked());
}

void ModeSelectionScreen::onConnectClicked() {
    analytics().trackButtonClick(QStringLiteral("Connect"), kScreenName);
    emit clientModeSelected();
}

// Returns plain pointers by value; the widgets belong to their Qt parents, so copying a Panel
// copies no widget and nobody has to delete one. The title serves as heading, button text and the
// button's accessible name.
ModeSelectionScreen::Panel ModeSelectionScreen::makePanel(const QString& icon, const QString& title,
                                                          const QString& description, QWidget* parent) {
    Panel panel;
    panel.widget = new QWidget(parent);
    panel.widget->setProperty("settingsSection", true);
    auto* layout = new QVBoxLayout(panel.widget);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(10);
    auto* iconLabel = new QLabel(icon, panel.widget);
    QFont emoji;
    emoji.setPointSize(36);
    iconLabel->setFont(emoji);
    iconLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(iconLabel);
    panel.title = Onboarding::makeLabel(title, 16, QFont::DemiBold, false, panel.widget);
    layout->addWidget(panel.title);
    // A FlowLabel rather than a QLabel, so that the wrapped text can hint a fitting height before
    // the first layout.
    panel.description = new FlowLabel(description, panel.widget);
    panel.description->setFont(UiStyle::dmSans(11, QFont::Normal));
    panel.description->setWordWrap(true);
    panel.description->setAlignment(Qt::AlignCenter);
    layout->addWidget(panel.description);
    layout->addSpacing(8);
    panel.button = new QPushButton(title, panel.widget);
    panel.button->setAccessibleName(title);
    panel.button->setMinimumHeight(46);
    panel.button->setCursor(Qt::PointingHandCursor);
    layout->addWidget(panel.button);
    return panel;
}

void ModeSelectionScreen::setResetOptionVisible(bool visible) {
    startFresh->setVisible(visible);
    // A tick left from an earlier visit must never reach a later choice.
    if (!visible) startFresh->setChecked(false);
}

// Tells whether the option is offered, even while the screen itself is not shown.
bool ModeSelectionScreen::isResetOptionVisible() const { return !startFresh->isHidden(); }

void ModeSelectionScreen::applyTheme() {
    const ThemeManager* theme = ThemeManager::instance();
    const auto rgba = [](const QColor& color) { return ThemeManager::toRgbaString(color); };
    setStyleSheet(
        QStringLiteral("QWidget#modeSelectionScreen { background-color: %1; }").arg(rgba(theme->backgroundColor())));
    findChild<QWidget*>("mainContainer")->setStyleSheet(Onboarding::containerStyleSheet());
    frame->setStyleSheet(
        QStringLiteral("#modeMapWrapper {    background-color: %1;    border: 1px solid %2;    "
                       "border-radius: 16px;}#modeWorldMap { border-radius: 16px; background: "
                       "transparent; }#modeMapOverlay { border-radius: 16px; background: transparent; }")
            .arg(rgba(theme->cardColor()), rgba(theme->borderColor())));
    box->setStyleSheet(QStringLiteral("#modeOverlayBox { background-color: %1; border-radius: 16px; }")
                           .arg(theme->cardColor().name()));
    for (const Panel* panel : {&server, &client}) {
        // This rule reaches the panel's children too, so icon and texts let the box show through.
        // The button keeps its own look, because a widget's own style sheet takes precedence over
        // its parent's.
        panel->widget->setStyleSheet(QStringLiteral("QWidget { background: transparent; }"));
        panel->button->setStyleSheet(theme->buttonStyleSheet());
        Onboarding::setLabelColor(panel->title, theme->textColor());
        Onboarding::setLabelColor(panel->description, theme->secondaryTextColor());
    }
    startFresh->setStyleSheet(
        UiStyle::checkBoxStyleSheet(theme->secondaryTextColor(), theme->cardColor(), theme->accentColor()));
}
