/*
 * Shows the course of an update as pages that share one set of labels, buttons and a progress bar.
 * The public show methods and the manager's slots first set the version and the state flags, then
 * call showPage, which clears the shared widgets and fills them for the page. Button handlers emit
 * request signals, and the outcome comes back through the slots. Flags outlive a page, so a check
 * made during a download can return to the progress. Once embedded, the dialog leaves window
 * modality and size to its host.
 */
#include "UI/Dialogs/UpdateDialog.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

#include "UI/Dialogs/UpdateErrorText.h"
#include "UI/Overlays/InApp.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"

namespace {

const char* const kAppIcon = ":/resources/icons/AppIcon.ico";
// The Unicode variation selector that asks for the emoji form of the character before it, for
// symbols such as U+26A0 that also have a plain text form.
const QString kVariation = QStringLiteral("\uFE0F");

QFont sizedFont(const QFont& base, int pointSize, int weight = QFont::Normal) {
    QFont font = base;
    font.setPointSize(pointSize);
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

// The background moved 16 per cent toward the text: the trough of the progress bar.
QColor troughColor(const QColor& background, const QColor& text) {
    // Works in integers and in both directions: from 255 to 55 the step is -200 * 16 / 100 = -32,
    // giving 223. A difference below 7 rounds to no change.
    const auto channel = [](int from, int to) { return from + (to - from) * 16 / 100; };
    return QColor(channel(background.red(), text.red()), channel(background.green(), text.green()),
                  channel(background.blue(), text.blue()));
}

}  // namespace

// No page is chosen here: page_ stays None until a show method or a slot calls showPage. The width
// limits are for the window form; relayout can raise the maximum and embedIn lifts both.
UpdateDialog::UpdateDialog(QWidget* parent) : QDialog(parent) {
    buildLayout();
    ThemeManager::instance()->styleDialog(this);
    setWindowTitle(tr("Quillmere Software Update"));
    setWindowIcon(QIcon(QString::fromLatin1(kAppIcon)));
    setModal(false);
    setMinimumWidth(400);
    setMaximumWidth(500);
}

void UpdateDialog::buildLayout() {
    layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->setContentsMargins(24, 24, 24, 24);

    iconLabel = new QLabel(this);
    iconLabel->setAlignment(Qt::AlignCenter);
    iconLabel->setMinimumHeight(64);
    iconLabel->setFont(sizedFont(font(), 28));
    layout->addWidget(iconLabel);

    titleLabel = new QLabel(this);
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setFont(sizedFont(font(), 14, QFont::Bold));
    layout->addWidget(titleLabel);

    messageLabel = new QLabel(this);
    messageLabel->setAlignment(Qt::AlignCenter);
    messageLabel->setWordWrap(true);
    messageLabel->setFont(sizedFont(font(), 10));
    layout->addWidget(messageLabel);

    progressBar = new QProgressBar(this);
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    progressBar->setTextVisible(true);
    progressBar->setAlignment(Qt::AlignCenter);
    progressBar->setAccessibleName(tr("Download progress"));
    progressBar->hide();
    layout->addWidget(progressBar);
    layout->addSpacing(8);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    // The secondary and primary buttons get their text and click handler from setButton, page by
    // page. The remind button keeps its text and acts through the menu setSnoozeMenu gives it.
    secondaryButton = new QPushButton(this);
    secondaryButton->setMinimumWidth(100);
    remindButton = new QPushButton(tr("Remind Me Later..."), this);
    remindButton->setAccessibleName(tr("Remind Me Later..."));
    remindButton->setMinimumWidth(140);
    remindButton->hide();
    primaryButton = new QPushButton(this);
    primaryButton->setMinimumWidth(100);
    for (QPushButton* button : {secondaryButton, remindButton, primaryButton}) {
        button->setFont(sizedFont(font(), 10));
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);
}

// The function is kept, not its result, so the notes are fetched each time the critical page is
// built. It may be empty, which criticalMessage checks before calling it.
void UpdateDialog::setReleaseNotesSource(std::function<QString()> source) { releaseNotes = std::move(source); }

void UpdateDialog::setAppIcon() {
    const QPixmap icon(QString::fromLatin1(kAppIcon));
    // If the icon resource cannot be loaded, the name stands in for it, so the top of the page is
    // not blank.
    if (icon.isNull()) {
        iconLabel->setText(QStringLiteral("Quillmere"));
        return;
    }
    iconLabel->setPixmap(icon.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// Gives a shared button its role on the current page. The handler may also be a QDialog slot such
// as accept, because a pointer to a base class member converts to one of the derived class.
void UpdateDialog::setButton(QPushButton* button, const QString& text, void (UpdateDialog::*handler)(),
                             bool isDefault) {
    // Drops the handler of the page before. Without this, the primary button would still ask for a
    // download when pressed on the Ready page to install.
    button->disconnect(this);
    button->setText(text);
    button->setAccessibleName(text);
    // The button may come from the cancelling state, in which onCancelDownloadClicked disabled it.
    button->setEnabled(true);
    button->setDefault(isDefault);
    connect(button, &QPushButton::clicked, this, handler);
    button->show();
}

// Replaces or removes the remind button's menu. The old one is detached first and deleted later,
// because snoozed is emitted from inside a menu action and a receiver could lead back here while
// that menu is still at work.
void UpdateDialog::setSnoozeMenu(bool withMenu) {
    if (QMenu* old = remindButton->menu()) {
        remindButton->setMenu(nullptr);
        old->deleteLater();
    }
    if (!withMenu) return;
    auto* menu = new QMenu(remindButton);
    const std::pair<QString, int> choices[] = {{tr("Tomorrow"), 1}, {tr("In 3 Days"), 3}, {tr("Next Week"), 7}};
    for (const auto& [text, days] : choices) {
        // days is copied into the lambda by an explicit capture, as a structured binding cannot be
        // captured by name before C++20. "Next Week" emits snoozed(7) and then closes the dialog.
        connect(menu->addAction(text), &QAction::triggered, this, [this, days = days] {
            emit snoozed(days);
            accept();
        });
    }
    remindButton->setMenu(menu);
}

// Adds the release notes, if there are any, to the fixed warning. They are joined on after arg()
// has run, so a "%1" in the notes stays as written.
QString UpdateDialog::criticalMessage() const {
    const QString text = tr("A critical security update (version %1) is available and must be installed.\n\n"
                            "This update fixes important issues. Please update now.")
                             .arg(version);
    QString notes = releaseNotes ? releaseNotes() : QString();
    if (notes.isEmpty()) return text;
    // The warning already says the update is critical, so leading tags are cut, in this order and
    // in any letter case: "[CRITICAL] CRITICAL: Fixes login" becomes "Fixes login". A tag further
    // into the notes stays.
    for (const char* marker : {"^\\[CRITICAL\\]\\s*", "^CRITICAL UPDATE:\\s*", "^CRITICAL:\\s*"}) {
        notes.remove(QRegularExpression(QString::fromLatin1(marker), QRegularExpression::CaseInsensitiveOption));
    }
    return text + QStringLiteral("\n\n") + notes.trimmed();
}

// Rebuilds the shared widgets for a page, using version and, for Error, detail. It neither changes
// the state flags nor shows the window, so callers set the flags first and call show() themselves
// where the dialog should appear.
void UpdateDialog::showPage(Page page, const QString& detail) {
    page_ = page;
    iconLabel->clear();
    progressBar->hide();
    // Everything is hidden first, so a page has just the buttons it brings back: Critical offers
    // no way to postpone, and Installing has no buttons at all.
    for (QPushButton* button : {primaryButton, secondaryButton, remindButton}) {
        button->hide();
        button->setDefault(false);
    }
    QString title;
    QString message;
    switch (page) {
        case Page::None:
            return;
        case Page::Checking:
            iconLabel->setText(QStringLiteral("\U0001F50D"));
            title = tr("Checking for Updates");
            message = tr("Please wait while we check for available updates...");
            // An empty range turns the bar into a busy indicator; the Downloading page sets 0 to
            // 100 again.
            progressBar->setRange(0, 0);
            progressBar->show();
            break;
        case Page::Available:
            setAppIcon();
            title = tr("Update Available");
            message = tr("Version %1 is now available. Would you like to download it now?").arg(version);
            setButton(primaryButton, tr("Download"), &UpdateDialog::onDownloadClicked, true);
            setButton(secondaryButton, tr("Later"), &UpdateDialog::onInstallLaterClicked, false);
            // Removes the menu a Reminder page may have left on the remind button.
            setSnoozeMenu(false);
            break;
        case Page::Critical:
            iconLabel->setText(QStringLiteral("\u26A0") + kVariation);
            title = tr("Critical Update Required");
            message = criticalMessage();
            setButton(primaryButton, tr("Download"), &UpdateDialog::onDownloadClicked, true);
            setSnoozeMenu(false);
            break;
        case Page::Reminder:
            setAppIcon();
            title = tr("Update Available");
            message = tr("Version %1 is available and includes improvements and fixes.\n\nWould you like to update "
                         "now, or be reminded later?")
                          .arg(version);
            setButton(primaryButton, tr("Download"), &UpdateDialog::onDownloadClicked, true);
            setSnoozeMenu(true);
            remindButton->setEnabled(true);
            remindButton->show();
            break;
        case Page::Downloading:
            iconLabel->setText(QStringLiteral("\u2B07") + kVariation);
            title = tr("Downloading Update");
            message = tr("Downloading version %1...").arg(version);
            progressBar->setRange(0, 100);
            // Starts from zero on every call; showProgressPage puts the real percentage in
            // afterwards.
            progressBar->setValue(0);
            progressBar->show();
            setButton(secondaryButton, tr("Cancel"), &UpdateDialog::onCancelDownloadClicked, false);
            break;
        case Page::Ready:
            iconLabel->setText(QStringLiteral("\u2728"));
            title = tr("Update Ready");
            message = tr("Version %1 has been downloaded and is ready to install. The app will restart to complete "
                         "the update.")
                          .arg(version);
            setButton(primaryButton, tr("Install and Restart Quillmere"), &UpdateDialog::onInstallClicked, true);
            setButton(secondaryButton, tr("Install Later"), &UpdateDialog::onInstallLaterClicked, false);
            break;
        case Page::Installing:
            iconLabel->setText(QStringLiteral("\u2699") + kVariation);
            title = tr("Installing Update");
            message = tr("Installing version %1 and restarting the application...\n\nPlease wait.").arg(version);
            break;
        case Page::UpToDate:
            iconLabel->setText(QStringLiteral("\u2705"));
            title = tr("You're Up to Date");
            message = tr("You have the latest version of Quillmere installed.");
            setButton(primaryButton, tr("OK"), &QDialog::accept, true);
            break;
        case Page::Error:
            iconLabel->setText(QStringLiteral("\u26A0") + kVariation);
            title = tr("Update Error");
            message = detail;
            setButton(primaryButton, tr("Try Again"), &UpdateDialog::onCheckAgainClicked, true);
            setButton(secondaryButton, tr("Close"), &QDialog::reject, false);
            break;
    }
    titleLabel->setText(title);
    messageLabel->setText(message);
    setAccessibleName(title);
    if (page != Page::Downloading && page != Page::Installing) relayout();
}

void UpdateDialog::showAvailableOrCritical() {
    showPage(criticalUpdate ? Page::Critical : Page::Available);
    applyModality();
}

// The order matters: showPage resets the bar to 0, so the percentage has to be written after it.
void UpdateDialog::showProgressPage(int percentage) {
    showPage(Page::Downloading);
    onDownloadProgress(percentage);
}

// Marks the check as asked for by the user, which lets the result slots replace the Checking page
// even while a download is running or finished.
void UpdateDialog::startManualCheck() {
    userCheckPending = true;
    showPage(Page::Checking);
    show();
    // The request waits for the next turn of the event loop, so a result reported at once arrives
    // after the page is up. With this as context, the call is dropped if the dialog is destroyed
    // first.
    QTimer::singleShot(0, this, [this] { emit checkRequested(); });
}

void UpdateDialog::showUpdateAvailable(const QString& newVersion, bool isCritical) {
    version = newVersion;
    criticalUpdate = isCritical;
    userCheckPending = false;
    showAvailableOrCritical();
    show();
}

// A reminder is never critical, so clearing the flag before applyModality gives the window back
// its close button and its non-modal state after an earlier critical update.
void UpdateDialog::showUpdateReminder(const QString& newVersion) {
    version = newVersion;
    criticalUpdate = false;
    userCheckPending = false;
    showPage(Page::Reminder);
    applyModality();
    show();
    raise();
    activateWindow();
}

// Brings the dialog into step with a download it did not have to start itself. The flags are set
// as if Download had been pressed, and the bar starts at the given percentage.
void UpdateDialog::showDownloading(const QString& newVersion, int percentage, bool isCritical) {
    version = newVersion;
    criticalUpdate = isCritical;
    userCheckPending = false;
    downloading = true;
    downloaded = false;
    showProgressPage(percentage);
    applyModality();
    show();
}

// Sets the flags a finished download leaves, so later check results do not replace the Ready page
// unless the user asked for the check.
void UpdateDialog::showReadyToInstall(const QString& newVersion, bool isCritical) {
    version = newVersion;
    criticalUpdate = isCritical;
    userCheckPending = false;
    downloading = false;
    downloaded = true;
    showPage(Page::Ready);
    applyModality();
    show();
}

void UpdateDialog::onUpdateAvailable(const QString& newVersion, bool isCritical) {
    if (installing) return;
    // Reads and clears the mark in one step, so a later background result is not taken for the
    // user's own check.
    const bool userAsked = std::exchange(userCheckPending, false);
    version = newVersion;
    criticalUpdate = isCritical;
    // A download under way or finished keeps its page when the check ran in the background. After
    // a check the user asked for, the Checking page has to go: with downloadProgress at 40, the
    // progress page returns at 40.
    if (downloading || downloaded) {
        if (!userAsked) return;
        if (downloaded) {
            showPage(Page::Ready);
        } else {
            showProgressPage(downloadProgress);
        }
        return;
    }
    showAvailableOrCritical();
}

// Background checks leave the current page as it is.
void UpdateDialog::onUpdateCheckInProgress() {
    if (userCheckPending) showPage(Page::Checking);
}

// With no download running or finished, this shows "up to date" even for a background check, but
// does not open a hidden dialog. Otherwise a check the user asked for returns to the Ready or
// progress page, and a background one changes nothing.
void UpdateDialog::onNoUpdateAvailable() {
    if (installing) return;
    const bool userAsked = std::exchange(userCheckPending, false);
    if (!downloading && !downloaded) {
        showPage(Page::UpToDate);
    } else if (userAsked) {
        if (downloaded) {
            showPage(Page::Ready);
        } else {
            showProgressPage(downloadProgress);
        }
    }
}

void UpdateDialog::onUpdateDownloaded(const QString& newVersion) {
    downloading = false;
    downloaded = true;
    // An empty version keeps the one already shown.
    if (!newVersion.isEmpty()) version = newVersion;
    showPage(Page::Ready);
}

// From here until onUpdateError clears the flag, check results are ignored.
void UpdateDialog::onUpdateApplying() {
    installing = true;
    showPage(Page::Installing);
}

// The kind of failure is worked out before the flags are cleared and showPage changes page_. The
// page is tested as well because onInstallClicked shows Installing before onUpdateApplying sets
// the flag; a refusal in between is still an install error.
void UpdateDialog::onUpdateError(const QString& error) {
    // With no download and no install under way, what failed is a check.
    const bool checkFailed = !downloading && !installing && page_ != Page::Installing;
    userCheckPending = false;
    downloading = false;
    // A failed install gives up the downloaded package, while a failed check keeps it, so the next
    // check the user asks for can lead back to the Ready page.
    if (installing) downloaded = false;
    installing = false;
    showPage(Page::Error, checkFailed ? tr("An error occurred while checking for updates:\n%1").arg(error)
                                      : updateErrorForPeople(error));
}

// Values outside the range are clamped, so -5 is stored as 0 and 130 as 100. The field is what
// brings the progress back after a Checking page.
void UpdateDialog::onDownloadProgress(int percentage) {
    downloadProgress = qBound(0, percentage, 100);
    progressBar->setValue(downloadProgress);
}

void UpdateDialog::onDownloadCancelled() {
    downloading = false;
    showAvailableOrCritical();
}

// The flag stops a second request while one is running. Flag and page are set before the signal,
// so an error reported during the emit is not overwritten by the progress page.
void UpdateDialog::onDownloadClicked() {
    if (downloading) return;
    downloading = true;
    downloadProgress = 0;
    showPage(Page::Downloading);
    emit downloadRequested();
}

// This only asks: downloading stays true until an outcome such as onDownloadCancelled clears it.
void UpdateDialog::onCancelDownloadClicked() {
    emit cancelDownloadRequested();
    secondaryButton->setEnabled(false);
    secondaryButton->setText(tr("Cancelling..."));
}

void UpdateDialog::onInstallClicked() {
    // The page first: a refusal the manager reports at once must not be covered by it.
    showPage(Page::Installing);
    // installing is still false here; onUpdateApplying sets it once the install is reported as
    // under way.
    emit installRequested();
}

// Leaves the flags alone, so a package already downloaded still counts as ready after the dialog
// closes.
void UpdateDialog::onInstallLaterClicked() {
    emit installLaterRequested();
    accept();
}

// Like startManualCheck, but tells listeners of the press before the check request follows in the
// next turn of the event loop.
void UpdateDialog::onCheckAgainClicked() {
    emit tryAgainClicked();
    userCheckPending = true;
    showPage(Page::Checking);
    show();
    QTimer::singleShot(0, this, [this] { emit checkRequested(); });
}

// Makes a critical update block the application's other windows and removes its close button, and
// undoes both for a normal one. A sheet is not a window, so it is skipped. A visible dialog is
// hidden and shown again, which shownChanged also reports.
void UpdateDialog::applyModality() {
    if (embedded) return;
    const bool wasVisible = isVisible();
    // Changing the flags hides the window; the modality only takes effect on a hidden one.
    setWindowFlag(Qt::WindowCloseButtonHint, !criticalUpdate);
    // Flags that did not change leave the window visible, so it is hidden here before the modality
    // is set.
    if (isVisible()) hide();
    setWindowModality(criticalUpdate ? Qt::ApplicationModal : Qt::NonModal);
    if (wasVisible) show();
}

// Fits the dialog to the new page's texts. A button whose hint is 210 gets 210 and one with 80
// keeps the floor of 100, worked out afresh for each page.
void UpdateDialog::relayout() {
    for (QPushButton* button : {secondaryButton, primaryButton}) {
        button->setMinimumWidth(qMax(100, button->sizeHint().width()));
    }
    remindButton->setMinimumWidth(qMax(140, remindButton->sizeHint().width()));
    // The host sets a sheet's size, so it just reports that its needs have changed.
    if (embedded) {
        layout->invalidate();
        updateGeometry();
        return;
    }
    layout->activate();
    // The usual limit of 500 gives way when the content cannot be narrower: a layout minimum of
    // 560 raises it to 560.
    setMaximumWidth(qMax(500, layout->minimumSize().width()));
    adjustSize();
    // The size hint does not know how tall the wrapped message is at the width the dialog ends up with.
    const int neededHeight = layout->totalHeightForWidth(width());
    if (neededHeight > height()) resize(width(), neededHeight);
}

// Turns the window into a sheet for good; a null host or a second call does nothing. The object
// name is set before applySheetTheme, which passes it to the card's style sheet.
void UpdateDialog::embedIn(QWidget* host) {
    if (!host || embedded) return;
    embedded = true;
    setObjectName(QStringLiteral("updateSheet"));
    setAttribute(Qt::WA_StyledBackground, true);
    setMinimumWidth(0);
    setMaximumWidth(QWIDGETSIZE_MAX);
    // Stays hidden on later pages, because showPage changes the icon's content but never shows the
    // label.
    iconLabel->hide();
    titleLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    titleLabel->setWordWrap(true);
    messageLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->setSpacing(8);
    QFont title = messageLabel->font();
    title.setPointSize(title.pointSize() + 2);
    title.setWeight(QFont::DemiBold);
    titleLabel->setFont(title);
    progressBar->setTextVisible(false);
    progressBar->setFixedHeight(6);
    for (QPushButton* button : {primaryButton, secondaryButton, remindButton}) {
        button->setCursor(Qt::PointingHandCursor);
    }
    applySheetTheme();
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &UpdateDialog::applySheetTheme);
    // The condition reads both flags each time it is called, so it follows a later change to a
    // critical update or the start of an install.
    InApp::presentSheet(host, this, [this] { return !criticalUpdate && !installing; });
}

// Runs once from embedIn and again on every theme change. The 3px radius is half the bar's fixed
// height of 6, which gives it round ends.
void UpdateDialog::applySheetTheme() {
    ThemeManager* theme = ThemeManager::instance();
    setStyleSheet(InApp::sheetCardStyleSheet(objectName()));
    titleLabel->setStyleSheet(InApp::sheetLabelStyleSheet(false));
    messageLabel->setStyleSheet(InApp::sheetLabelStyleSheet(true));
    primaryButton->setStyleSheet(InApp::sheetButtonStyleSheet(true, false));
    secondaryButton->setStyleSheet(InApp::sheetButtonStyleSheet(false, false));
    remindButton->setStyleSheet(InApp::sheetButtonStyleSheet(false, false));
    progressBar->setStyleSheet(
        QStringLiteral("QProgressBar { border: none; border-radius: 3px; background-color: %1; }"
                       "QProgressBar::chunk { border-radius: 3px; background-color: %2; }")
            .arg(troughColor(theme->backgroundColor(), theme->textColor()).name(), theme->primaryColor().name()));
}

// The signal follows the base class handling, so listeners hear of it after QDialog has done its
// own work.
void UpdateDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    emit shownChanged(true);
}

void UpdateDialog::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    emit shownChanged(false);
}
