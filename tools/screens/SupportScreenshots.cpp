/*
 * Stages the log collection dialog and the issue reporter while idle, busy and finished, without
 * packaging or sending anything. The log dialog is a real one that finds three made-up logs
 * through an environment variable, and the reporter is a real one with a prepared note. Busy looks
 * are set straight on the child widgets, whereas the reporter's results come from its own
 * completion slot and the log dialog's from a message box.
 */
#include "SupportScreenshots.h"

#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <functional>

#include "UI/Dialogs/IssueReporterDialog.h"
#include "UI/Dialogs/LogCollectionDialog.h"
#include "Utils/Logger.h"

namespace {

const QString kNote = QStringLiteral("The tunnel drops every hour when the laptop wakes up.");

// The busy look of a dialog at work, staged on its widgets: packaging needs real logs and time.
void stageBusy(QWidget& dialog, const QString& status, int percent) {
    // The dialog must have a label with this object name and a progress bar, as both are used
    // unchecked.
    dialog.findChild<QLabel*>(QStringLiteral("statusLabel"))->setText(status);
    dialog.findChild<QLabel*>(QStringLiteral("statusLabel"))->show();
    auto* progress = dialog.findChild<QProgressBar*>();
    // A bar whose maximum is 0 shows endless motion instead of a share, so the percentage is left
    // out for it.
    if (progress->maximum() > 0) progress->setValue(percent);
    progress->show();
    // Close stays usable during the work. It is recognised by its visible text, so a renamed or
    // translated button would be greyed out too.
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        if (button->text() != QStringLiteral("Close")) button->setEnabled(false);
    // Read-only fields keep their normal look; only those the user could type in are disabled.
    for (QTextEdit* edit : dialog.findChildren<QTextEdit*>())
        if (!edit->isReadOnly()) edit->setEnabled(false);
}

// A few helper logs of its own, so the list has rows whatever logs this machine holds.
LogCollectionDialog* logDialog() {
    // Static, so the files remain until the program ends, even for a dialog that reads them later.
    // Each call writes the same three names again and truncates them, so the list does not grow.
    static QTemporaryDir logs;
    // A fixed time keeps the dates in the pictures the same from run to run.
    const QDateTime started(QDate(2026, 12, 13), QTime(9, 30));
    for (int file = 0; file < 3; ++file) {
        QFile log(logs.path() + QStringLiteral("/quillmere_helper_2026-12-13_09-30-00_UTC_4211_%1.log").arg(file));
        log.open(QIODevice::WriteOnly);
        log.write("Quillmere helper log\nProcess Type: Helper Service\n");
        // Filler of 20000, 40000 and 60000 bytes, so the rows differ in size.
        log.write(QByteArray(20000 * (file + 1), 'x'));
        // Gives 09:30, 08:30 and 07:30, one per file. Qt needs the file to be open for this.
        log.setFileTime(started.addSecs(-3600 * file), QFileDevice::FileModificationTime);
    }
    const QByteArray variable = Logger::kHelperLogDirectoryEnvironmentVariable;
    const QByteArray before = qgetenv(variable.constData());
    // The redirection covers only the dialog's construction; afterwards the value read above is
    // written back, so other dialogs do not see the sample logs.
    qputenv(variable.constData(), logs.path().toUtf8());
    auto* dialog = new LogCollectionDialog();
    qputenv(variable.constData(), before);
    return dialog;
}

// The outcome box as the dialog opens it: its child, so it takes the dialog's look.
QWidget* outcomeBox(QMessageBox::Icon icon, const QString& title, const QString& text) {
    LogCollectionDialog* dialog = logDialog();
    auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, dialog);
    // The caller receives only the box, although the dialog is its parent. Without this connection
    // the dialog would stay behind when the box is deleted.
    QObject::connect(box, &QObject::destroyed, dialog, &QObject::deleteLater);
    return box;
}

QWidget* reporter(const std::function<void(IssueReporterDialog&)>& state) {
    auto* dialog = new IssueReporterDialog({});
    dialog->findChild<QTextEdit*>()->setPlainText(kNote);
    // Runs after the note is filled in, so a state that disables the field still shows the text.
    state(*dialog);
    return dialog;
}

// The end of an upload through the dialog's own handler, so the texts and colours are the real ones.
void finishUpload(IssueReporterDialog& dialog, bool success, const QString& message) {
    // The slot is called by name, so a changed name or parameter list shows up only at run time,
    // as a warning and an unfinished dialog. In the dialog's own thread the call is direct and
    // done on return.
    QMetaObject::invokeMethod(&dialog, "onUploadCompleted", Q_ARG(bool, success), Q_ARG(QString, message));
}

}  // namespace

ScreenshotCases supportScreenshots() {
    return {
        {"log-collection", "list", [] { return logDialog(); }},
        {"log-collection", "collecting",
         [] {
             auto* dialog = logDialog();
             stageBusy(*dialog, QStringLiteral("Compressing logs…"), 67);
             return dialog;
         }},
        {"log-collection", "collected",
         [] {
             return outcomeBox(
                 QMessageBox::Information, QStringLiteral("Logs Collected"),
                 QStringLiteral("Logs saved to:\n/home/lab-user/Desktop/quillmere_logs_2026-12-13_09-30-00.zip\n\n"
                                "The file path has been copied. Please attach it when contacting support."));
         }},
        {"log-collection", "failed",
         [] {
             return outcomeBox(
                 QMessageBox::Warning, QStringLiteral("Error"),
                 QStringLiteral("Couldn't save logs. Make sure you have permission to write files to your desktop."));
         }},
        {"issue-reporter", "editing", [] { return reporter([](IssueReporterDialog&) {}); }},
        {"issue-reporter", "uploading",
         [] { return reporter([](IssueReporterDialog& d) { stageBusy(d, QStringLiteral("Uploading report…"), 0); }); }},
        {"issue-reporter", "sent", [] { return reporter([](IssueReporterDialog& d) { finishUpload(d, true, {}); }); }},
        {"issue-reporter", "failed",
         [] {
             return reporter([](IssueReporterDialog& d) {
                 finishUpload(d, false, QStringLiteral("Log file is too large to upload."));
             });
         }},
    };
}
