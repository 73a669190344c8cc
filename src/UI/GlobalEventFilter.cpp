/*
 * Inspects events ahead of their receiver: a matching key press is logged, passed to UIController
 * and consumed, and everything else goes to the base class.
 */
#include "UI/GlobalEventFilter.h"

#include <QCoreApplication>
#include <QKeyEvent>

#include "MainApp.h"
#include "UI/UIController.h"
#include "Utils/Logger.h"

bool GlobalEventFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<const QKeyEvent*>(event);
        const Qt::KeyboardModifiers held = key->modifiers();
        if (held.testFlag(Qt::ControlModifier) && held.testFlag(Qt::ShiftModifier) && key->key() == Qt::Key_L) {
            Logger::info(QStringLiteral("Key combination detected: Opening IssueReporterDialog"), QString(), 0);
            QCoreApplication* application = QCoreApplication::instance();
            // The cast yields null if the property is unset or holds another type, and that null
            // is passed on.
            UIController::openIssueReporter(
                qobject_cast<MainApp*>(application->property("mainAppInstance").value<QObject*>()));
            // Returning true keeps the key press from the watched object.
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
