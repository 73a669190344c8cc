/*
 * Installs the accessibility hooks the window relies on, with a factory that answers for
 * ProgramWindow alone and returns null for other class names, so that Qt goes on to ask elsewhere.
 */
#include "UI/ProgramWindow.h"

#include <QAccessibleWidget>

#include "UI/Widgets/AccessibleItemViewPart.h"
#include "UI/Widgets/AccessibleScrollArea.h"

namespace {

QAccessibleInterface* accessibleProgramWindow(const QString& className, QObject* object) {
    if (className != QLatin1String(ProgramWindow::staticMetaObject.className())) return nullptr;
    return new QAccessibleWidget(static_cast<ProgramWindow*>(object), QAccessible::Window);
}

}  // namespace

ProgramWindow::ProgramWindow() {
    // The static initialiser runs once, however many windows are created.
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(accessibleProgramWindow);
        return true;
    }();
    Q_UNUSED(accessibleInstalled);
    AccessibleScrollArea::install();
    AccessibleItemViewPart::install();
}
