/*
 * Builds a log package, uploads it with the user's note and shows the outcome, all in one small
 * form. Send starts a worker job; the future watcher brings the package path back to the GUI
 * thread, where an uploader is created, and the uploader's completion signal leads to
 * showResult(). An empty path stands for a failed build. Two flags steer the rest: packagePending
 * tells the destructor that a build has no taker yet, and reportSent turns the Send button into
 * Close. After a failure the note is kept, so the same steps can run again.
 */
#include "UI/Dialogs/IssueReporterDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtConcurrent>

#include "UI/Dialogs/LogCollectionDialog.h"
#include "UI/Dialogs/SupportDialogStyle.h"
#include "UI/Theme/ThemeManager.h"
#include "Update/LogReportUploader.h"
#include "Utils/BlockingWork.h"
#include "Utils/Logger.h"

namespace {

const QString kUserReportTrigger = QStringLiteral("user_report");

}  // namespace

// buildLayout() has to run first, since the connections and the first styling dereference the
// widgets it creates.
IssueReporterDialog::IssueReporterDialog(TokenProvider tokenProvider, QWidget* parent)
    : QDialog(parent), tokenProvider(std::move(tokenProvider)) {
    setObjectName(QStringLiteral("issueReporterDialog"));
    setWindowTitle(tr("Report an Issue"));
    setSizeGripEnabled(false);
    resize(480, 340);
    buildLayout();

    collectionWatcher = new QFutureWatcher<QString>(this);
    // One connection serves both roles of the button: reportSent is read at click time, so after a
    // successful upload a click closes the dialog instead of starting another report.
    connect(sendButton, &QPushButton::clicked, this, [this] {
        if (reportSent) {
            accept();
        } else {
            onSendClicked();
        }
    });
    connect(advancedButton, &QPushButton::clicked, this, &IssueReporterDialog::onAdvancedClicked);
    connect(collectionWatcher, &QFutureWatcher<QString>::finished, this, &IssueReporterDialog::onCollectionFinished);
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &IssueReporterDialog::applyCurrentTheme);
    applyCurrentTheme();
}

// A package whose result was never taken would stay in the log-reports folder: wait for it and remove it.
IssueReporterDialog::~IssueReporterDialog() {
    // The flag guards result(): before any job has started, the watcher's future holds no result
    // to read. Once onCollectionFinished() has run, the flag is down and the path has been handed
    // on, so nothing is removed here.
    collectionWatcher->waitForFinished();
    if (packagePending) Logger::removeTemporaryLogPackage(collectionWatcher->result());
    tokenProvider = nullptr;
}

// The source is read when the uploader is created, after the logs are packed, so one set during
// packing still applies to that report.
void IssueReporterDialog::setEndpointSource(ServiceEndpoints::Source source) { endpointSource = std::move(source); }

void IssueReporterDialog::buildLayout() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(14);

    auto* heading = new QLabel(tr("Report an Issue"), this);
    QFont headingFont = heading->font();
    headingFont.setPointSize(14);
    headingFont.setWeight(QFont::Bold);
    heading->setFont(headingFont);
    layout->addWidget(heading);

    promptLabel = new QLabel(tr("What happened?"), this);
    QFont promptFont = promptLabel->font();
    promptFont.setWeight(QFont::Medium);
    promptLabel->setFont(promptFont);
    layout->addWidget(promptLabel);

    notesEdit = new QTextEdit(this);
    // Formatting in pasted text is dropped on entry, which matches the plain text that is
    // uploaded.
    notesEdit->setAcceptRichText(false);
    notesEdit->setPlaceholderText(tr("Describe the issue…"));
    notesEdit->setMinimumHeight(90);
    notesEdit->setMaximumHeight(140);
    notesEdit->setAccessibleName(tr("What happened?"));
    layout->addWidget(notesEdit);

    privacyNoteLabel = new QLabel(tr("This will upload a diagnostic zip including app logs and system network info. "
                                     "No personal files are included."),
                                  this);
    privacyNoteLabel->setWordWrap(true);
    QFont noteFont = privacyNoteLabel->font();
    // One point smaller than the default, but not under 8: 13 becomes 12, while 8 stays 8. A font
    // sized in pixels reports -1 here and also ends up at 8.
    noteFont.setPointSize(std::max(8, noteFont.pointSize() - 1));
    privacyNoteLabel->setFont(noteFont);
    layout->addWidget(privacyNoteLabel);

    progressBar = new QProgressBar(this);
    // An equal minimum and maximum make Qt show a moving busy bar; the packaging job gets an empty
    // progress callback, so there is no percentage to show.
    progressBar->setRange(0, 0);
    progressBar->setMaximumHeight(6);
    progressBar->setTextVisible(false);
    progressBar->setAccessibleName(tr("Report progress"));
    progressBar->hide();
    layout->addWidget(progressBar);

    statusLabel = new QLabel(this);
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    statusLabel->setWordWrap(true);
    statusLabel->hide();
    layout->addWidget(statusLabel);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(10);
    advancedButton = new QPushButton(tr("Advanced…"), this);
    advancedButton->setAccessibleName(tr("Advanced…"));
    sendButton = new QPushButton(tr("Send Report"), this);
    sendButton->setAccessibleName(tr("Send Report"));
    // Enter presses this button, except in the note field, where it starts a new line.
    sendButton->setDefault(true);
    for (QPushButton* button : {advancedButton, sendButton}) button->setCursor(Qt::PointingHandCursor);
    actions->addWidget(advancedButton);
    actions->addStretch();
    actions->addWidget(sendButton);
    layout->addLayout(actions);
}

// Locks the form from the click until the outcome is known. The note is read only after packing,
// so it must not change meanwhile, and a second click would replace the future being watched.
void IssueReporterDialog::setBusy(bool busy) {
    // The casts give the braced list a single element type, without which the loop would not
    // compile.
    for (QWidget* control :
         {static_cast<QWidget*>(notesEdit), static_cast<QWidget*>(sendButton), static_cast<QWidget*>(advancedButton)})
        control->setEnabled(!busy);
}

void IssueReporterDialog::onSendClicked() {
    setBusy(true);
    statusLabel->setText(tr("Collecting logs…"));
    statusLabel->show();
    progressBar->show();
    // Stays set until the finished handler runs, not just until the worker ends: the signal
    // arrives through the event loop, and a dialog closed in between still has to remove the
    // package.
    packagePending = true;
    // The runtime configuration is gathered here, on the calling thread, and moved into the job as
    // a value. The job captures no pointer to the dialog and so touches no widget.
    collectionWatcher->setFuture(
        QtConcurrent::run(BlockingWork::pool(), [runtimeConfig = Logger::runtimeConfigReport()] {
            QString path;
            const bool built = Logger::packageLogsForSupport(path, true, {}, true, Logger::LogReports, runtimeConfig);
            return built ? path : QString();
        }));
}

void IssueReporterDialog::onCollectionFinished() {
    // From here on the path is either empty or goes to the uploader, so the destructor must no
    // longer treat it as left over.
    packagePending = false;
    const QString path = collectionWatcher->result();
    if (path.isEmpty()) {
        // showResult() enables the buttons but not the note field, so the form is unlocked here
        // first.
        setBusy(false);
        showResult(false, tr("Could not collect logs. Please try again."));
        return;
    }
    statusLabel->setText(tr("Uploading report…"));
    // The token is asked for after packing, not at the click, so a slow build does not leave an
    // old one in use. Without a provider it is empty.
    const QString token = tokenProvider ? tokenProvider() : QString();
    // An earlier attempt's uploader stays a child of the dialog until the dialog goes.
    uploader = new LogReportUploader(token, this);
    if (endpointSource) uploader->setEndpointSource(endpointSource);
    uploader->setDeletePackageAfterUpload(true);
    // Connected before upload() starts, so that even a completion emitted during that call would
    // be received.
    connect(uploader, &LogReportUploader::uploadCompleted, this, &IssueReporterDialog::onUploadCompleted);
    uploader->upload(path, kUserReportTrigger, notesEdit->toPlainText().trimmed());
}

// Ends the attempt in either case. The uploader's own message is preferred on failure, and the
// general text stands in when it is empty.
void IssueReporterDialog::onUploadCompleted(bool success, const QString& errorMessage) {
    progressBar->hide();
    setBusy(false);
    if (success) {
        showResult(true, tr("Report sent. Thank you!"));
    } else {
        showResult(false, errorMessage.isEmpty() ? tr("Could not send report. Please try again.") : errorMessage);
    }
}

// Switches the form between its two end states. Success hides the inputs and leaves the message
// with a Close button; failure keeps them visible for another try.
void IssueReporterDialog::showResult(bool success, const QString& message) {
    const bool dark = ThemeManager::instance()->isDarkMode();
    const QString colour =
        success ? (dark ? QStringLiteral("#4cd964") : QStringLiteral("#1a8c3c")) : QStringLiteral("#e74c3c");
    statusLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; font-weight: bold; }").arg(colour));
    statusLabel->setText(message);
    statusLabel->show();
    progressBar->hide();
    // Must agree with the button text set below, because the click handler decides by this flag,
    // not by the label.
    reportSent = success;
    promptLabel->setVisible(!success);
    notesEdit->setVisible(!success);
    privacyNoteLabel->setVisible(!success);
    advancedButton->setVisible(!success);
    advancedButton->setEnabled(true);
    sendButton->setEnabled(true);
    sendButton->setText(success ? tr("Close") : tr("Send Report"));
    sendButton->setAccessibleName(sendButton->text());
}

// exec() blocks until the inner dialog closes, and its destructor then waits for a package still
// being built. setBusy() disables the button that leads here while a report is under way.
void IssueReporterDialog::onAdvancedClicked() {
    LogCollectionDialog dialog(this);
    dialog.exec();
}

void IssueReporterDialog::applyCurrentTheme() {
    using SupportDialogStyle::hex;
    const SupportDialogPalette colours = SupportDialogPalette::current();
    const bool dark = colours.dark;
    // Moves the text colour towards the background: in the dark theme a brightness of 210 is
    // divided by 1.4 to 150, in the light theme 50 is multiplied by 1.6 to 80.
    const QColor muted = dark ? colours.text.darker(140) : colours.text.lighter(160);

    setStyleSheet(SupportDialogStyle::surfaceSheet(colours));
    notesEdit->setStyleSheet(QStringLiteral("QTextEdit {    background-color: %1;    color: %2;    border: 1px solid "
                                            "%3;    border-radius: 10px;    padding: 8px;}")
                                 .arg(hex(colours.surface.darker(dark ? 110 : 103)), hex(colours.text),
                                      hex(colours.surface.darker(dark ? 120 : 108))));
    privacyNoteLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(hex(muted)));
    progressBar->setStyleSheet(QStringLiteral("QProgressBar {    border: none; border-radius: 3px;    "
                                              "background-color: %1;}QProgressBar::chunk {    background-color: "
                                              "%2; border-radius: 3px;}")
                                   .arg(hex(colours.surface.darker(dark ? 115 : 107)), hex(colours.accent)));
    // A factor below 100 turns darker() into a lightening, so in the light theme the pressed
    // colour, darker(97), is about lighter(103): between the surface and the resting button's 105.
    const QString secondaryButtonSheet =
        QStringLiteral(
            "QPushButton {    background: %1;    color: %2;    border: 1px solid %3;    border-radius: "
            "10px;    padding: 7px 14px;}QPushButton:hover  { background: %4; }QPushButton:pressed{ "
            "background: %5; }QPushButton:disabled{ color: %6; }")
            .arg(hex(colours.surface.lighter(dark ? 115 : 105)), hex(colours.text),
                 hex(colours.surface.darker(dark ? 115 : 108)), hex(colours.surface.lighter(dark ? 125 : 110)),
                 hex(colours.surface.darker(dark ? 108 : 97)), hex(muted));
    advancedButton->setStyleSheet(secondaryButtonSheet);
    sendButton->setStyleSheet(SupportDialogStyle::primaryButtonSheet(colours));
    SupportDialogStyle::setShadow(sendButton, 18, 5, colours.shadow);
    SupportDialogStyle::setShadow(advancedButton, 14, 4, colours.shadow);
}
