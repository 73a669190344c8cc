/*
 * Gives assistive technology a child list for scroll areas that is worked out afresh at each
 * question. The count, index and position queries all go through parts(), so they share one order
 * and one rule for what shows, and an index that has gone stale gets null.
 */
#include "UI/Widgets/AccessibleScrollArea.h"

#include <QAbstractScrollArea>
#include <QScrollBar>

namespace {

QAccessibleInterface* accessibleScrollArea(const QString& className, QObject* object) {
    // Returning null leaves other classes to the remaining factories.
    if (className != QLatin1String("QScrollArea") && className != QLatin1String("QAbstractScrollArea")) return nullptr;
    auto* area = qobject_cast<QAbstractScrollArea*>(object);
    return area ? new AccessibleScrollArea(area) : nullptr;
}

}  // namespace

AccessibleScrollArea::AccessibleScrollArea(QAbstractScrollArea* area) : QAccessibleWidget(area, QAccessible::Client) {}

void AccessibleScrollArea::install() {
    static const bool installed = [] {
        QAccessible::installFactory(accessibleScrollArea);
        return true;
    }();
    Q_UNUSED(installed);
}

QWidgetList AccessibleScrollArea::parts() const {
    const auto* area = static_cast<const QAbstractScrollArea*>(widget());
    QWidgetList shown;
    if (!area) return shown;
    if (QWidget* viewport = area->viewport()) shown << viewport;
    // A bar is tested for visibility itself, but its parent, the container the area puts it in, is
    // what gets listed.
    for (const QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()})
        if (bar && bar->isVisible()) shown << bar->parentWidget();
    if (QWidget* corner = area->cornerWidget(); corner && corner->isVisible()) shown << corner;
    return shown;
}

QAccessibleInterface* AccessibleScrollArea::child(int index) const {
    // One list serves both the range check and the lookup, so the two cannot disagree.
    const QWidgetList shown = parts();
    return index >= 0 && index < shown.size() ? QAccessible::queryAccessibleInterface(shown.at(index)) : nullptr;
}

int AccessibleScrollArea::childCount() const { return int(parts().size()); }

int AccessibleScrollArea::indexOfChild(const QAccessibleInterface* child) const {
    if (!child || !child->object()) return -1;
    return int(parts().indexOf(qobject_cast<QWidget*>(child->object())));
}

QAccessibleInterface* AccessibleScrollArea::childAt(int x, int y) const {
    if (!widget() || !widget()->isVisible()) return nullptr;
    // The position arrives in screen coordinates, so each part's rectangle is mapped there first.
    for (QWidget* part : parts())
        if (QRect(part->mapToGlobal(QPoint(0, 0)), part->size()).contains(x, y))
            return QAccessible::queryAccessibleInterface(part);
    return nullptr;
}
