#pragma once

#include <QApplication>
#include <QDialog>
#include <QStringList>
#include <QTimer>

#include "UI/Dialogs/SupportMessageBox.h"

// Answers every message box a dialog opens while the catcher lives, and keeps each box's title and text,
// so code that waits in a modal box can be driven from a test. A box in another look than the support dialogs'
// own is closed too, and kept as "not the program's box: <title>".
class ModalBoxCatcher {
public:
    ModalBoxCatcher() {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            if (auto* box = qobject_cast<SupportMessageBox*>(dialog))
                seen << box->windowTitle() + QLatin1Char('|') + box->text();
            else
                seen << QStringLiteral("not the program's box: ") + dialog->windowTitle();
            dialog->accept();
        });
        timer.start();
    }

    // "title|text" of each box answered, oldest first.
    QStringList seen;

private:
    QTimer timer;
};
