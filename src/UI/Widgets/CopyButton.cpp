/*
 * Puts a label's text on the clipboard at a click and confirms it by swapping the copy icon for a
 * check mark until a timer swaps it back. The theme is read only when an icon or style is set, so
 * a theme change shows after the host calls applyTheme, which also decides from the label's
 * present state whether there is anything to copy.
 */
#include "UI/Widgets/CopyButton.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QTimer>

#include "UI/Theme/ThemeManager.h"
#include "UI/Widgets/IconHelpers.h"

namespace {

constexpr int kCopyButtonSide = 24;
constexpr int kCopyIconSide = 16;
const QColor kCheckColor(46, 184, 114);

}  // namespace

CopyButton::CopyButton(QLabel* targetLabel, QWidget* parent) : QPushButton(parent), target(targetLabel) {
    setFixedSize(kCopyButtonSide, kCopyButtonSide);
    setIconSize(QSize(kCopyIconSide, kCopyIconSide));
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
    setFocusPolicy(Qt::TabFocus);
    setToolTip(QCoreApplication::translate("ClientDetailsScreen", "Copy"));
    setAccessibleName(QCoreApplication::translate("ClientDetailsScreen", "Copy"));
    // The hidden button keeps its place in the layout, so its neighbours don't shift when the
    // label's text comes or goes.
    QSizePolicy policy = sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    setSizePolicy(policy);
    connect(this, &QPushButton::clicked, this, &CopyButton::copyTarget);
    applyTheme();
}

void CopyButton::applyTheme() {
    const QColor secondary = ThemeManager::instance()->secondaryTextColor();
    setIcon(tintedIcon("copy", secondary));
    setStyleSheet(iconButtonStyleSheet(secondary));
    const QString shown = target ? target->text().trimmed() : QString();
    // isHidden tells whether the label itself was hidden, not whether its screen is showing, so
    // this also works before the screen is first shown.
    setVisible(target && !target->isHidden() && !shown.isEmpty() && shown != QLatin1String("-"));
}

void CopyButton::copyTarget() {
    if (!target) return;
    QGuiApplication::clipboard()->setText(target->text(), QClipboard::Clipboard);
    setIcon(tintedIcon("check", kCheckColor));
    // One timer per click, so the check mark goes 1.4 s after the first of several quick clicks.
    auto* restore = new QTimer(this);
    restore->setSingleShot(true);
    restore->setInterval(kConfirmationMs);
    connect(restore, &QTimer::timeout, this, &CopyButton::showCopyIcon);
    connect(restore, &QTimer::timeout, restore, &QObject::deleteLater);
    restore->start();
}

void CopyButton::showCopyIcon() { setIcon(tintedIcon("copy", ThemeManager::instance()->secondaryTextColor())); }
