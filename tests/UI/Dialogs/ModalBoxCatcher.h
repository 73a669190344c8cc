#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

// Answers every message box a dialog opens while the catcher lives, and keeps each box's title and text,
// so code that waits in a modal box can be driven from a test.
class ModalBoxCatcher {
public:
    ModalBoxCatcher() {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            seen << box->windowTitle() + QLatin1Char('|') + box->text();
            box->accept();
        });
        timer.start();
    }

    // "title|text" of each box answered, oldest first.
    QStringList seen;

private:
    QTimer timer;
};
