/*
 * Lists the application's log files with their details and, on request, packs them into a package
 * on the desktop. Selecting a row drives the details pane through the list's row signal, and the
 * path stored in each item links the two. Collecting runs on the dialog's own single-thread pool:
 * the job posts progress back as queued calls, and its result, a path or an empty string on
 * failure, arrives through the future watcher. The buttons that could interfere are disabled from
 * the start of a job until handleCollectionComplete(), which also reloads the list.
 */
#include "UI/Dialogs/LogCollectionDialog.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTextStream>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent>
#include <algorithm>

#include "Os/ThreadPriority.h"
#include "UI/Dialogs/SupportDialogStyle.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"
#include "Utils/Logger.h"

namespace {

// Limits how much of a log is read on the GUI thread each time a row is selected, however large
// the file is.
constexpr int kProcessTypeSearchLines = 10;
constexpr int kDetailsMinimumHeight = 100;
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");

// Divides by a floating-point 1024 to keep one decimal: 1536 bytes give "1.5".
QString kibibytes(qint64 bytes) { return QString::number(bytes / 1024.0, 'f', 1); }

// Returns what follows the first colon of the first matching line, later colons included: "Process
// Type: a:b" gives "a:b". A file that can't be opened or has no such line near its top gives
// "Unknown", while a marker with nothing after it gives an empty string.
QString processTypeOf(const QString& logPath) {
    QFile file(logPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return QStringLiteral("Unknown");
    QTextStream in(&file);
    for (int line = 0; line < kProcessTypeSearchLines && !in.atEnd(); ++line) {
        const QString text = in.readLine();
        if (text.contains(QLatin1String("Process Type:"))) return text.section(QLatin1Char(':'), 1).trimmed();
    }
    return QStringLiteral("Unknown");
}

// Pressing swaps the two gradient stops and moves the label down a pixel: the vertical padding
// changes from 8 + 8 to 9 + 7, so the button keeps its height of 16 plus text.
const char* const kSecondaryButtonStyle =
    "QPushButton {    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 %1, stop:1 %2);    color: %3;"
    "    border: none;    border-radius: 12px;    padding: 8px 14px;}QPushButton:pressed {    background: "
    "qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 %2, stop:1 %1);    padding-top: 9px;    padding-bottom: 7px;}";

}  // namespace

// The order matters at the end: refreshLogList() selects the first row, and the details pane is
// filled only if the row signal is already connected by then.
LogCollectionDialog::LogCollectionDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("logCollectionDialog"));
    setWindowTitle(tr("Send Logs to Support"));
    resize(600, 500);
    buildLayout();

    // One thread means one package at a time.
    collectionThread.setMaxThreadCount(1);
    collectionWatcher = new QFutureWatcher<QString>(this);
    connect(collectButton, &QPushButton::clicked, this, &LogCollectionDialog::collectLogs);
    connect(refreshButton, &QPushButton::clicked, this, &LogCollectionDialog::refreshLogList);
    connect(viewLogButton, &QPushButton::clicked, this, &LogCollectionDialog::viewSelectedLog);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);
    // The row is -1 when nothing is current, for example after the list was cleared; the details
    // pane then keeps its text.
    connect(logList, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0 && row < logList->count()) showLogDetails(logList->item(row)->data(Qt::UserRole).toString());
    });
    connect(collectionWatcher, &QFutureWatcher<QString>::finished, this,
            &LogCollectionDialog::handleCollectionComplete);
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &LogCollectionDialog::applyCurrentTheme);
    applyCurrentTheme();
    refreshLogList();
}

// A package still being built writes to the desktop; the dialog goes only once that has ended.
LogCollectionDialog::~LogCollectionDialog() {
    collectionWatcher->waitForFinished();
    // Removed while the dialog is still whole, so a finished signal not yet delivered goes with
    // the watcher and the handler doesn't run during destruction.
    delete collectionWatcher;
}

void LogCollectionDialog::buildLayout() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(15);

    auto* intro = new QLabel(tr("Having trouble? Collect logs to share with our support team."), this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    statusLabel = new QLabel(tr("Ready to collect logs"), this);
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    layout->addWidget(statusLabel);

    progressBar = new QProgressBar(this);
    // The worker's progress values are set on the bar unscaled, as percentages.
    progressBar->setRange(0, 100);
    progressBar->setAccessibleName(tr("Log collection progress"));
    progressBar->hide();
    layout->addWidget(progressBar);

    auto* section = new QFrame(this);
    // applyCurrentTheme() uses this name twice, in a style selector and in findChild(), so it has
    // to change in all three places together.
    section->setObjectName(QStringLiteral("logListSection"));
    section->setFrameShape(QFrame::StyledPanel);
    auto* sectionLayout = new QVBoxLayout(section);
    sectionLayout->setSpacing(10);
    auto* title = new QLabel(tr("Log Files:"), section);
    title->setObjectName(QStringLiteral("logListTitleLabel"));
    QFont titleFont = title->font();
    titleFont.setPointSize(12);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    sectionLayout->addWidget(title);

    logList = new QListWidget(section);
    logList->setSelectionMode(QAbstractItemView::SingleSelection);
    logList->setAccessibleName(tr("Log files"));
    sectionLayout->addWidget(logList);

    detailsView = new QTextEdit(section);
    detailsView->setReadOnly(true);
    detailsView->setFont(QFont(QStringLiteral("Courier New"), 10));
    detailsView->setMinimumHeight(kDetailsMinimumHeight);
    detailsView->setPlainText(tr("Select a log file to see details"));
    detailsView->setAccessibleName(tr("Log file details"));
    sectionLayout->addWidget(detailsView);

    auto* listButtons = new QHBoxLayout;
    refreshButton = new QPushButton(tr("Refresh"), section);
    viewLogButton = new QPushButton(tr("View Log"), section);
    listButtons->addWidget(refreshButton);
    listButtons->addWidget(viewLogButton);
    sectionLayout->addLayout(listButtons);
    layout->addWidget(section);

    includeDiagnosticsCheck = new QCheckBox(tr("Include system diagnostics (recommended)"), this);
    includeDiagnosticsCheck->setChecked(true);
    includeDiagnosticsCheck->setToolTip(tr("Includes extra system info to help diagnose issues."));
    layout->addWidget(includeDiagnosticsCheck);

    auto* actions = new QHBoxLayout;
    collectButton = new QPushButton(tr("Collect Logs"), this);
    closeButton = new QPushButton(tr("Close"), this);
    actions->addWidget(collectButton);
    actions->addStretch();
    actions->addWidget(closeButton);
    layout->addLayout(actions);

    // Taken from the visible text, so that screen readers and the screen can't disagree after a
    // translation.
    for (QPushButton* button : {refreshButton, viewLogButton, collectButton, closeButton})
        button->setAccessibleName(button->text());
    includeDiagnosticsCheck->setAccessibleName(includeDiagnosticsCheck->text());
}

// Rebuilds the list from the log files as they are now, newest first, and selects the top one.
// Earlier selection is not kept. With no files the list stays empty and the details pane is left
// alone.
void LogCollectionDialog::refreshLogList() {
    logList->clear();
    const QIcon helperIcon = QIcon::fromTheme(QStringLiteral("emblem-system"));
    const QIcon logIcon = QIcon::fromTheme(QStringLiteral("text-x-generic"));
    QList<QFileInfo> files;
    for (const QString& path : Logger::getLogFiles()) files << QFileInfo(path);
    // Files modified at 10:00, 12:00 and 11:00 are listed as 12:00, 11:00, 10:00. The stable sort
    // keeps files with equal times in the order in which the logger returned them.
    std::stable_sort(files.begin(), files.end(),
                     [](const QFileInfo& a, const QFileInfo& b) { return a.lastModified() > b.lastModified(); });
    for (const QFileInfo& file : files) {
        // Passing the list to the constructor appends the item and gives the list ownership, so
        // clear() deletes it on the next refresh.
        auto* item = new QListWidgetItem(file.fileName(), logList);
        item->setIcon(file.fileName().contains(QLatin1String("helper")) ? helperIcon : logIcon);
        // The visible text is just the file name; the details pane and viewSelectedLog() both take
        // the full path from this role.
        item->setData(Qt::UserRole, file.absoluteFilePath());
        // All values go into one arg() call, which replaces the markers in a single pass. Chained
        // calls would also replace a "%2" that happened to be part of the path.
        item->setToolTip(tr("Path: %1\nModified: %2\nSize: %3")
                             .arg(file.absoluteFilePath(), file.lastModified().toString(kTimeFormat),
                                  kibibytes(file.size()) + QStringLiteral(" KB")));
    }
    // Changing the current row emits the signal that fills the details pane, so no direct call to
    // showLogDetails() is needed.
    if (logList->count() > 0) logList->setCurrentRow(0);
}

// Reads the file's state afresh at each selection, because a log may have been deleted or have
// grown since the list was built.
void LogCollectionDialog::showLogDetails(const QString& logPath) {
    const QFileInfo file(logPath);
    if (!file.exists()) {
        detailsView->setPlainText(tr("Log file not found"));
        return;
    }
    detailsView->setPlainText(tr("File: %1\nType: %2\nSize: %3 KB\nModified: %4\nPath: %5")
                                  .arg(file.fileName(), processTypeOf(logPath), kibibytes(file.size()),
                                       file.lastModified().toString(kTimeFormat), file.absoluteFilePath()));
}

void LogCollectionDialog::viewSelectedLog() {
    const QListWidgetItem* item = logList->currentItem();
    if (!item) return;
    // Hands the file to whatever application the system has set for its type. fromLocalFile()
    // turns spaces and drive letters into a valid URL.
    QDesktopServices::openUrl(QUrl::fromLocalFile(item->data(Qt::UserRole).toString()));
}

// Refresh and View are locked along with Collect, but Close stays usable: closing during a job is
// allowed, and the destructor then waits for it. The progress bar is visible only while
// collecting.
void LogCollectionDialog::setCollecting(bool collecting) {
    for (QPushButton* button : {collectButton, refreshButton, viewLogButton}) button->setEnabled(!collecting);
    progressBar->setVisible(collecting);
}

// Everything that belongs to the GUI thread is read before the job starts: the checkbox, the
// runtime configuration and a guarded pointer for progress. Ticking or clearing the box during the
// job has no effect on it.
void LogCollectionDialog::collectLogs() {
    Logger::info(QStringLiteral("User requested log collection"), __FILE__, __LINE__);
    setCollecting(true);
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    statusLabel->setText(tr("Collecting logs…"));

    const bool includeDiagnostics = includeDiagnosticsCheck->isChecked();
    // Progress comes from the worker; a dialog gone by then takes its queued calls with it.
    const QPointer<LogCollectionDialog> self(this);
    const Logger::PackageProgressCallback progress = [self](int percent, const QString& message) {
        if (!self) return;
        // The callback is invoked on the worker, where widgets must not be touched, so the update
        // is queued to the dialog's thread. The message is copied into the call because the
        // reference may be gone when it runs.
        QMetaObject::invokeMethod(
            self.data(),
            [self, percent, message] {
                if (!self) return;
                self->progressBar->setValue(percent);
                self->statusLabel->setText(message);
            },
            Qt::QueuedConnection);
    };
    const QString runtimeConfig = Logger::runtimeConfigReport();
    collectionWatcher->setFuture(QtConcurrent::run(&collectionThread, [includeDiagnostics, progress, runtimeConfig] {
        // The thread comes from the dialog's own pool, so the lowered priority does not linger on
        // a thread that other work shares.
        Os::ThreadPriority::lowerForCurrentThread();
        QString path;
        // The checkbox feeds both flags, so clearing it turns the two off together. Failure is
        // folded into an empty path, which is the one thing handleCollectionComplete() has to
        // test.
        const bool built = Logger::packageLogsForSupport(path, includeDiagnostics, progress, includeDiagnostics,
                                                         Logger::Desktop, runtimeConfig);
        return built ? path : QString();
    }));
}

// Runs on the GUI thread once the job has ended. The buttons are released before a message box
// opens, since the box blocks this method until the user dismisses it.
void LogCollectionDialog::handleCollectionComplete() {
    const QString path = collectionWatcher->result();
    setCollecting(false);
    if (path.isEmpty()) {
        statusLabel->setText(tr("Failed to collect logs"));
        QMessageBox::warning(this, tr("Error"),
                             tr("Couldn't save logs. Make sure you have permission to write files to your desktop."));
    } else {
        const QFileInfo package(path);
        statusLabel->setText(tr("Logs collected"));
        QMessageBox::information(
            this, tr("Logs Collected"),
            tr("Logs saved to:\n%1\n\nThe file path has been copied. Please attach it when contacting support.")
                .arg(package.absoluteFilePath()));
        QGuiApplication::clipboard()->setText(package.absoluteFilePath());
        // absolutePath() is the folder without the file name: for /tmp/x/a.zip it opens /tmp/x,
        // where the user can pick the package up.
        QDesktopServices::openUrl(QUrl::fromLocalFile(package.absolutePath()));
    }
    // Done after success and failure alike, because collecting logs a line itself and sizes, times
    // and order may have changed.
    refreshLogList();
}

// Rebuilds each style sheet from the current palette, as the colours are baked into the strings.
// It runs once from the constructor, after buildLayout(), and again at every theme change.
void LogCollectionDialog::applyCurrentTheme() {
    using SupportDialogStyle::hex;
    const SupportDialogPalette colours = SupportDialogPalette::current();
    const QString surface = hex(colours.surface);
    const QString text = hex(colours.text);
    const QString accent = hex(colours.accent);

    // The section is matched by object name because labels, the list and the text view also derive
    // from QFrame, and a plain QFrame rule would reach them too.
    setStyleSheet(QStringLiteral("QDialog {    background-color: %1;    color: %2;    border-radius: 16px;    "
                                 "padding: 12px;}QLabel {    color: %2;    background: transparent;    border: "
                                 "none;}QFrame#logListSection {    background-color: %1;    border: none;    "
                                 "border-radius: 14px;}")
                      .arg(surface, text));
    // The gradient runs from a lighter top to a bottom near the surface. In the dark theme a
    // surface brightness of 60 gives 69 and 57; in the light theme darker(97) lightens slightly,
    // since its factor is below 100.
    const QString buttonTop = hex(colours.surface.lighter(colours.dark ? 115 : 130));
    const QString buttonBottom = hex(colours.surface.darker(colours.dark ? 105 : 97));
    for (QPushButton* button : {refreshButton, viewLogButton, closeButton})
        button->setStyleSheet(QString::fromLatin1(kSecondaryButtonStyle).arg(buttonTop, buttonBottom, text));
    collectButton->setStyleSheet(
        QStringLiteral("QPushButton {    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 %1, stop:1 %2);"
                       "    color: white;    border: none;    border-radius: 12px;    padding: 9px 16px;}"
                       "QPushButton:hover {    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 %2, "
                       "stop:1 %1);}")
            .arg(accent, hex(colours.accent.lighter(110))));
    // The edge is the text's colour over the surface: the surface darkened by a few percent left the empty box
    // unseen on either theme.
    constexpr int kEdgeAlpha = 150;
    // When checked, fill and edge both take the accent colour, so the outline needed for the empty
    // box disappears into it.
    includeDiagnosticsCheck->setStyleSheet(
        QStringLiteral("QCheckBox {    color: %1;    spacing: 8px;}QCheckBox::indicator {    width: 18px;    height: "
                       "18px;    border: 1px solid %2;    border-radius: 6px;    background-color: %3;}"
                       "QCheckBox::indicator:checked {    background-color: %4;    border-color: %4;}")
            .arg(text, hex(UiStyle::blend(colours.text, kEdgeAlpha, colours.surface)), surface, accent));
    logList->setStyleSheet(
        QStringLiteral("QListWidget {    background-color: %1;    color: %2;    border: none;    border-radius: "
                       "12px;    padding: 6px;}QListWidget::item {    padding: 6px;    margin: 2px;}"
                       "QListWidget::item:selected {    background-color: %3;    color: white;    border-radius: 8px;}")
            .arg(surface, text, accent));
    detailsView->setStyleSheet(QStringLiteral("QTextEdit {    background-color: %1;    color: %2;    border: none;  "
                                              "  border-radius: 12px;    padding: 8px;}")
                                   .arg(surface, text));
    progressBar->setStyleSheet(
        QStringLiteral("QProgressBar {    border: none;    border-radius: 12px;    text-align: center;    "
                       "background-color: %1;    color: %2;}QProgressBar::chunk {    background-color: %3;    "
                       "border-radius: 12px;}")
            .arg(surface, text, accent));

    using SupportDialogStyle::setShadow;
    // The section has no member pointer, so it is looked up by the name given in buildLayout().
    // The shadows are set anew here because their colour is part of the palette.
    setShadow(findChild<QFrame*>(QStringLiteral("logListSection")), 24, 6, colours.shadow);
    for (QPushButton* button : {refreshButton, viewLogButton, closeButton}) setShadow(button, 18, 6, colours.shadow);
    setShadow(collectButton, 22, 8, colours.shadow);
    setShadow(logList, 14, 4, colours.shadow);
    setShadow(detailsView, 16, 5, colours.shadow);
    setShadow(progressBar, 14, 4, colours.shadow);
}
