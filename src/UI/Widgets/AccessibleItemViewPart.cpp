#include "UI/Widgets/AccessibleItemViewPart.h"

#include <QAbstractItemView>
#include <QApplication>

namespace {

QAbstractItemView* viewOf(const QWidget* part) {
    return part ? qobject_cast<QAbstractItemView*>(part->parentWidget()) : nullptr;
}

// Only the classes Qt reads as a plain widget, and a table's corner button: its editors keep Qt's own reading.
QAccessibleInterface* accessibleItemViewPart(const QString& className, QObject* object) {
    const bool corner = className == QLatin1String("QTableCornerButton");
    if (!corner && className != QLatin1String("QWidget") && className != QLatin1String("QHeaderView")) return nullptr;
    auto* part = qobject_cast<QWidget*>(object);
    if (!viewOf(part)) return nullptr;
    return new AccessibleItemViewPart(part, corner ? QAccessible::Button : QAccessible::Client);
}

}  // namespace

AccessibleItemViewPart::AccessibleItemViewPart(QWidget* part, QAccessible::Role role) : QAccessibleWidget(part, role) {}

void AccessibleItemViewPart::install() {
    static const bool installed = [] {
        QAccessible::installFactory(accessibleItemViewPart);
        return true;
    }();
    Q_UNUSED(installed);
}

QAccessibleInterface* AccessibleItemViewPart::parent() const {
    QWidget* above = widget() ? widget()->parentWidget() : nullptr;
    // A header view is an item view inside its table: its own parts stand beside the table too.
    while (qobject_cast<QAbstractItemView*>(above)) {
        if (above->isWindow() || !above->parentWidget()) return QAccessible::queryAccessibleInterface(qApp);
        above = above->parentWidget();
    }
    return above ? QAccessible::queryAccessibleInterface(above) : QAccessibleWidget::parent();
}
