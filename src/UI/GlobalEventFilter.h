#pragma once

#include <QObject>

// Installed on the application object: Ctrl+Shift+L, with any other modifiers held too, opens the issue reporter
// from any window of the program. It keeps no state; the application core is found through the application's
// "mainAppInstance".
class GlobalEventFilter : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
