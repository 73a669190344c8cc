/*
 * Builds a fixed-height strip and recolours it whenever the theme changes. The widgets are made
 * once in setupUI(), and applyTheme() then restyles them in place, on construction and on each
 * theme signal. The cog and its badge exist only when the bar is built with the settings button,
 * so later code tests their pointers before use.
 */
#include "UI/Widgets/BottomBar.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"

namespace {

constexpr int kBottomBarHeight = 44;
constexpr int kBottomBarIconSide = 22;
constexpr int kCogSide = 24;
constexpr int kCogIconSide = 20;
constexpr int kBadgeSide = 8;
constexpr double kTitlePointSize = 16;
const char* const kCogResource = ":/resources/icons/cog.png";

// The cog in one solid colour: white on dark, black on light.
QIcon solidCog(const QColor& tint) {
    const QPixmap source(kCogResource);
    QPixmap tinted(source.size());
    // A new pixmap holds undefined pixels, which would show through the clear parts of the cog.
    tinted.fill(Qt::transparent);
    QPainter painter(&tinted);
    painter.drawPixmap(0, 0, source);
    // SourceIn keeps the alpha already drawn and replaces the colour, so the fill below lands only
    // on the cog's shape and its soft edges stay soft.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(tinted.rect(), tint);
    // Painting has to end before the pixmap is handed to the icon.
    painter.end();
    return QIcon(tinted);
}

}  // namespace

BottomBar::BottomBar(bool withSettingsButton, QWidget* parent)
    : QWidget(parent), showSettingsButton(withSettingsButton) {
    // The style sheet in applyTheme() selects the bar by this name; change both together.
    setObjectName("BottomBar");
    // Has to come before applyTheme(), which uses the separator, content widget and title without
    // testing them.
    setupUI();
    applyTheme();
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &BottomBar::applyTheme);
}

void BottomBar::setupUI() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    setAutoFillBackground(true);

    separator = new QFrame(this);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Plain);
    separator->setFixedHeight(1);
    separator->setAttribute(Qt::WA_StyledBackground);
    column->addWidget(separator);

    contentWidget = new QWidget(this);
    contentLayout = new QHBoxLayout(contentWidget);
    contentLayout->setContentsMargins(15, 8, 15, 8);
    contentLayout->setSpacing(10);
    column->addWidget(contentWidget);

    iconLabel = new QLabel(contentWidget);
    iconLabel->setFixedSize(kBottomBarIconSide, kBottomBarIconSide);
    iconLabel->setPixmap(QIcon(":/resources/icons/AppIcon.ico").pixmap(kBottomBarIconSide, kBottomBarIconSide));
    iconLabel->setAlignment(Qt::AlignCenter);
    contentLayout->addWidget(iconLabel, 0, Qt::AlignVCenter);

    titleLabel = new QLabel(tr("Quillmere"), contentWidget);
    titleLabel->setFont(UiStyle::dmSans(kTitlePointSize, QFont::Light));
    titleLabel->setAlignment(Qt::AlignCenter);
    // The only item with a stretch, so the title takes all the width the two sides leave.
    contentLayout->addWidget(titleLabel, 1);

    if (showSettingsButton) {
        // The holder has no layout, which lets the badge lie over the button instead of beside it.
        auto* cogHolder = new QWidget(contentWidget);
        cogHolder->setFixedSize(kCogSide, kCogSide);
        settingsButton = new QPushButton(cogHolder);
        settingsButton->setFixedSize(kCogSide, kCogSide);
        settingsButton->setFlat(true);
        settingsButton->setCursor(Qt::PointingHandCursor);
        settingsButton->setContentsMargins(0, 0, 0, 0);
        settingsButton->setIcon(QIcon(kCogResource));
        settingsButton->setIconSize(QSize(kCogIconSide, kCogIconSide));
        settingsButton->setAccessibleName(tr("Settings"));
        badge = new QLabel(cogHolder);
        badge->setFixedSize(kBadgeSide, kBadgeSide);
        badge->setStyleSheet("background-color: #ff3b30; border-radius: 4px; border: 1px solid white;");
        badge->move(17, 0);
        // Hidden explicitly, because Qt would otherwise show the dot along with the bar.
        badge->hide();
        badge->raise();
        connect(settingsButton, &QPushButton::clicked, this, &BottomBar::settingsClicked);
        contentLayout->addWidget(cogHolder, 0, Qt::AlignVCenter);
    } else {
        // An empty piece of the cog's size keeps the title centred.
        auto* balance = new QLabel(contentWidget);
        balance->setFixedSize(kCogSide, kCogSide);
        contentLayout->addWidget(balance);
    }
    // Of the 44 px the separator takes 1 and the content margins 16, which leaves 27 for the 24 px
    // cog.
    setFixedHeight(kBottomBarHeight);
    setAttribute(Qt::WA_StyledBackground);
}

void BottomBar::applyTheme() {
    ThemeManager* theme = ThemeManager::instance();
    const QColor background = theme->cardColor();
    const QColor tint = theme->isDarkMode() ? QColor(255, 255, 255) : QColor(0, 0, 0);

    QPalette filled = palette();
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button}) filled.setColor(role, background);
    setPalette(filled);
    setAutoFillBackground(true);
    // Without this attribute a QWidget subclass does not paint the background its style sheet
    // gives it.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#BottomBar { background-color: %1; }").arg(background.name()));

    contentWidget->setPalette(filled);
    contentWidget->setAutoFillBackground(true);
    contentWidget->setAttribute(Qt::WA_StyledBackground);
    // With no selector this rule reaches the child widgets too; the button's own sheet below
    // overrides it with a transparent background.
    contentWidget->setStyleSheet(QStringLiteral("background-color: %1;").arg(background.name()));

    separator->setStyleSheet(QStringLiteral("background-color: %1; border: none;").arg(theme->separatorColor().name()));

    UiStyle::paintLabel(titleLabel, tint, QStringLiteral("color: %1; border: none;").arg(tint.name()));
    titleLabel->update();

    if (settingsButton) {
        // The 20px icon size repeats kCogIconSide in text, so a new size has to be set in both
        // places.
        settingsButton->setStyleSheet(
            "QPushButton {    background-color: transparent;    border: none;    padding: 0px;    margin: 0px;    "
            "qproperty-iconSize: 20px 20px;}QPushButton:hover {    background-color: transparent;    border-radius: "
            "4px;}");
        // Tinted again from the resource each time, replacing the plain icon set in setupUI().
        settingsButton->setIcon(solidCog(tint));
        settingsButton->update();
    }
    update();
}

void BottomBar::setBadgeVisible(bool visible) {
    // On a bar without the settings button there is no badge and the call does nothing.
    if (badge) badge->setVisible(visible);
}

// Asks for the badge's own hidden flag, not isVisible(), which would be false whenever the bar
// itself is not on screen.
bool BottomBar::isBadgeVisible() const { return badge && !badge->isHidden(); }
