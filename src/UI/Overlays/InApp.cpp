/*
 * Puts notices, prompts and sheets over a host widget and supplies the style sheets they share. A
 * notice goes into the page's own notice place when the host shows one, otherwise over the host,
 * after the previous banner has been taken away. Prompts and sheets are handed to overlay classes,
 * and cycleFocus moves the keyboard focus among the controls within an overlay. The host's
 * children are the only record of what is open: banners and prompts are found by object name.
 */
#include "UI/Overlays/InApp.h"

#include <QApplication>
#include <QLayout>
#include <QWidget>
#include <algorithm>

#include "UI/Overlays/NoticeBanner.h"
#include "UI/Overlays/PresentedOverlay.h"
#include "UI/Overlays/PromptOverlay.h"
#include "UI/Theme/ThemeManager.h"

namespace InApp {

namespace {

constexpr int kBannerBaseMs = 5000;
constexpr int kBannerPerCharacterMs = 45;
constexpr int kBannerFreeCharacters = 60;
constexpr int kBannerMaxMs = 14000;
const QColor kDestructiveColor("#e74c3c");

// Gathers the stops depth first in the order of children(), not in Qt's tab chain. Visibility is
// judged relative to the overlay, so it holds even while the overlay itself is hidden. Click-only
// focus does not count, while StrongFocus does, as it includes the tab bit.
void collectTabStops(QWidget* overlay, QWidget* parent, QList<QWidget*>& stops) {
    for (QObject* child : parent->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (!widget) continue;
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() && widget->isVisibleTo(overlay))
            stops.append(widget);
        collectTabStops(overlay, widget, stops);
    }
}

// The host's banners go at once: a replaced one in a layout would hold its place until deleted, and its end would
// hide the area that now shows the new one.
void removeBanners(QWidget* host) {
    // NoticeBanner declares no Q_OBJECT, so the name identifies it, not the type.
    for (QWidget* old : host->findChildren<QWidget*>(NoticeBanner::kObjectName, Qt::FindDirectChildrenOnly)) {
        QObject::disconnect(old, &QObject::destroyed, host, nullptr);
        // deleteLater leaves the banner among the children until the event loop runs; without its
        // name, a search before then passes over it.
        old->setObjectName(QString());
        old->hide();
        old->deleteLater();
    }
}

// The area is visible only while it holds a banner: the banner's destruction hides it again. The
// caller has checked that the area has a layout.
QWidget* showInArea(QWidget* area, const QString& message, bool info, bool sticky) {
    removeBanners(area);
    auto* banner = new NoticeBanner(area, message, info, sticky, NoticeBanner::Placement::InLayout);
    area->layout()->addWidget(banner);
    QObject::connect(banner, &QObject::destroyed, area, &QWidget::hide);
    area->show();
    return banner;
}

}  // namespace

int noticeBannerDurationMs(const QString& message) {
    // A message of 100 characters has 40 extra and stays 5000 + 45 * 40 = 6800 ms. The cap takes
    // hold from 260 characters, where 200 extra give exactly 14000.
    const int extra = std::max(0, static_cast<int>(message.size()) - kBannerFreeCharacters);
    return std::min(kBannerBaseMs + kBannerPerCharacterMs * extra, kBannerMaxMs);
}

QWidget* showNoticeBanner(QWidget* host, const QString& message, bool info, bool sticky) {
    if (!host) return nullptr;
    // Clears a banner lying over the host even when the new one goes into a notice place, which
    // showInArea clears itself. The test below asks about the place's parent, because an empty
    // place is hidden.
    removeBanners(host);
    // Only a place the host shows: a window's hidden page keeps its own.
    if (auto* place = host->findChild<QWidget*>(kNoticePlaceName);
        place && place->layout() && place->parentWidget()->isVisibleTo(host))
        return showInArea(place, message, info, sticky);
    return new NoticeBanner(host, message, info, sticky, NoticeBanner::Placement::OverHost);
}

void showPrompt(QWidget* host, const QString& title, const QString& message, const QString& confirmText,
                bool destructive, std::function<void()> onConfirm) {
    // An open prompt is looked for among direct children, so one inside a nested widget does not
    // block this host.
    if (!host || host->findChild<QWidget*>(PromptOverlay::kOpenName, Qt::FindDirectChildrenOnly)) return;
    new PromptOverlay(host, title, message, confirmText, destructive, std::move(onConfirm));
}

void presentSheet(QWidget* host, QWidget* sheet, std::function<bool()> canDismiss) {
    if (!host || !sheet) return;
    new PresentedOverlay(host, sheet, std::move(canDismiss));
}

bool cycleFocus(QWidget* overlay, bool next) {
    QList<QWidget*> stops;
    collectTabStops(overlay, overlay, stops);
    // The result is true here as well, so it does not tell whether the focus moved.
    if (stops.isEmpty()) return true;
    // Gives -1 when the focus is outside the overlay or nowhere; the move then enters at the first
    // stop, or at the last when going backwards.
    const qsizetype current = stops.indexOf(QApplication::focusWidget());
    qsizetype target;
    if (current < 0)
        target = next ? 0 : stops.size() - 1;
    else
        target = (current + (next ? 1 : stops.size() - 1)) % stops.size();
    stops[target]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

// name() writes #rrggbb, so the colours come out opaque. Hover is 12 percent lighter than the
// background and pressed is darker by the same factor.
QString buttonStyleSheetFor(const QColor& background, const QColor& text, const QColor& border) {
    return QStringLiteral(
               "QPushButton { background-color: %1; color: %2; border: 1px solid %3; border-radius: 10px; padding: "
               "8px 16px; }QPushButton:hover { background-color: %4; }QPushButton:pressed { background-color: %5; }")
        .arg(background.name(), text.name(), border.name(), background.lighter(112).name(),
             background.darker(112).name());
}

QString sheetButtonStyleSheet(bool primary, bool destructive) {
    ThemeManager* theme = ThemeManager::instance();
    if (primary) {
        // The face colour doubles as the border, so no outline shows but the button keeps the size
        // of a bordered one. Without primary, destructive has no effect.
        const QColor face = destructive ? kDestructiveColor : theme->accentColor();
        return buttonStyleSheetFor(face, Qt::white, face);
    }
    const QColor base = theme->backgroundColor();
    return buttonStyleSheetFor(theme->isDarkMode() ? base.lighter(125) : base.lighter(103), theme->textColor(),
                               theme->borderColor());
}

QString labelStyleSheetFor(const QColor& color) {
    return QStringLiteral("QLabel { color: %1; background: transparent; border: none; }").arg(color.name());
}

QString sheetLabelStyleSheet(bool secondary) {
    ThemeManager* theme = ThemeManager::instance();
    return labelStyleSheetFor(secondary ? theme->secondaryTextColor() : theme->textColor());
}

QString sheetCardStyleSheet(const QString& objectName) {
    ThemeManager* theme = ThemeManager::instance();
    // The selector is the object name, so the frame and border stay off the card's children; the
    // card must carry this same name. The border colour is written as rgba because name() would
    // drop its transparency.
    return QStringLiteral("#%1 { background-color: %2; border: 1px solid %3; border-radius: 14px; }")
        .arg(objectName, theme->cardColor().name(), ThemeManager::toRgbaString(theme->borderColor()));
}

}  // namespace InApp
