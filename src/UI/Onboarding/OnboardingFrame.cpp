/*
 * Supplies what the onboarding screens have in common: a frame that stacks an overlay for the
 * screen's card on top of a globe, and helpers for window setup, labels and the outer container. A
 * screen first sets up its window, then makes the container and puts a frame into the layout it
 * gets back. The frame comes in two forms, bare or styled with a background, which differ in where
 * the least height is enforced.
 */
#include "UI/Onboarding/OnboardingFrame.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "UI/Globe/GlobeStage.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"

#ifndef QUILLMERE_GIT_HASH
// Stands in when the build defines no hash, so versionText() still compiles.
#define QUILLMERE_GIT_HASH "0000000"
#endif

OnboardingFrame::OnboardingFrame(const Look& look, QWidget* parent)
    : QWidget(parent),
      leastHeight(look.bare ? 0 : look.minimumHeight),
      globeStage(new GlobeStage(this)),
      overlayWidget(new QWidget(this)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    if (!look.bare) {
        setAttribute(Qt::WA_StyledBackground, true);
        setAutoFillBackground(true);
    }
    if (!look.stageName.isEmpty()) globeStage->setObjectName(look.stageName);
    if (!look.overlayName.isEmpty()) overlayWidget->setObjectName(look.overlayName);
    // A bare frame has a leastHeight of 0 and puts the minimum on the globe instead; the layout
    // then passes it up to the frame.
    if (look.bare) globeStage->setMinimumHeight(look.minimumHeight);
    // Every onboarding screen stands on the plain globe, whatever the screen before it showed.
    globeStage->setShowsBareGlobe(true);
    // The frame's border is 1 px inside its rounded edge, so the globe's corners round 1 px less.
    globeStage->setCornerRadius(look.cornerRadius > 0 ? look.cornerRadius - look.inset : 0);
    overlayWidget->setAttribute(Qt::WA_TranslucentBackground, !look.bare);
    overlayWidget->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    overlayWidget->setAutoFillBackground(false);
    overlayWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    overlayBox = new QVBoxLayout(overlayWidget);
    overlayBox->setAlignment(Qt::AlignCenter);
    // The globe and the card share the one cell inside the inset; the card stays on top.
    auto* layers = new QGridLayout(this);
    layers->setContentsMargins(look.inset, look.inset, look.inset, look.inset);
    layers->setSpacing(0);
    layers->addWidget(globeStage, 0, 0);
    layers->addWidget(overlayWidget, 0, 0);
    overlayWidget->raise();
}

// A fixed minimum height would override the layout's and let a taller card be cut off.
QSize OnboardingFrame::minimumSizeHint() const {
    const QSize needed = QWidget::minimumSizeHint();
    // With a least height of 400, a layout that needs 350 yields 400, and one that needs 430
    // yields 430.
    return QSize(needed.width(), std::max(leastHeight, needed.height()));
}

namespace Onboarding {

// Call this before the screen is shown, since setWindowFlags() hides a visible widget, and before
// centreOnPrimaryScreen(), which uses the size set here.
void setWindowSettings(QWidget* screen, const QString& title, QSize minimum, QSize initial) {
    screen->setWindowTitle(title);
    screen->setMinimumSize(minimum);
    screen->resize(initial);
    screen->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
}

void centreOnPrimaryScreen(QWidget* screen) {
    const QScreen* primary = QGuiApplication::primaryScreen();
    // Without a primary screen the window stays where it is.
    if (!primary) return;
    const QRect area = primary->geometry();
    // The screen's own offset is added because it need not start at 0. On a 1920 x 1080 screen at
    // the origin, a 560 x 480 window goes to (680, 300).
    screen->move(area.x() + area.width() / 2 - screen->width() / 2,
                 area.y() + area.height() / 2 - screen->height() / 2);
}

void setLabelColor(QLabel* label, const QColor& color) {
    if (!label) return;
    // name() yields #rrggbb, so transparency is lost in the style sheet, while the palette below
    // gets the colour as given.
    label->setStyleSheet(QStringLiteral("color: %1; border: none; background-color: transparent;").arg(color.name()));
    QPalette palette = label->palette();
    palette.setBrush(QPalette::WindowText, color);
    palette.setBrush(QPalette::Text, color);
    label->setPalette(palette);
}

// Returns the inner layout, not the outer one. Its parentWidget() is the container, which the
// screens use as the frame's parent, and their applyTheme() finds the container by the name set
// here.
QVBoxLayout* makeScreenContainer(QWidget* screen, int margin, int spacing) {
    auto* outer = new QVBoxLayout(screen);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* container = new QWidget(screen);
    container->setObjectName("mainContainer");
    container->setAutoFillBackground(true);
    outer->addWidget(container);
    auto* content = new QVBoxLayout(container);
    content->setContentsMargins(margin, margin, margin, margin);
    content->setSpacing(spacing);
    return content;
}

QString containerStyleSheet() {
    const ThemeManager* theme = ThemeManager::instance();
    return QStringLiteral("QWidget#mainContainer { background-color: %1; border-radius: 0px; border: 1px solid %2; }")
        .arg(ThemeManager::toRgbaString(theme->backgroundColor()), ThemeManager::toRgbaString(theme->borderColor()));
}

QLabel* makeLabel(const QString& text, double pointSize, int weight, bool wordWrap, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(UiStyle::dmSans(pointSize, weight));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(wordWrap);
    return label;
}

QString versionText() {
    // Both values go into one arg() call, so a percent sign in the version cannot be taken for a
    // place. The hash is cut to 7 characters.
    return QCoreApplication::translate("Onboarding", "Version: %1 (%2)")
        .arg(QCoreApplication::applicationVersion(), QStringLiteral(QUILLMERE_GIT_HASH).left(7));
}

}  // namespace Onboarding
