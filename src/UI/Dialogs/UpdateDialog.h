#pragma once

#include <QDialog>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

// Where the user sees and drives an update: checking, the update found (normal, critical or as a reminder),
// the download with its progress and cancel, the question to install, installing, "up to date" and errors.
// It follows the update manager through the slots below and asks for every action with a request signal
// (connectUpdateDialog wires both). A window of its own, or after embedIn a sheet over the main window.
class UpdateDialog : public QDialog {
    Q_OBJECT

public:
    enum class Page { None, Checking, Available, Critical, Reminder, Downloading, Ready, Installing, UpToDate, Error };

    explicit UpdateDialog(QWidget* parent = nullptr);

    // The release notes of the update found, shown on the critical page.
    void setReleaseNotesSource(std::function<QString()> source);

    void startManualCheck();
    void showUpdateAvailable(const QString& version, bool isCritical = false);
    void showUpdateReminder(const QString& version);
    void showDownloading(const QString& version, int percentage, bool isCritical);
    void showReadyToInstall(const QString& version, bool isCritical);
    void embedIn(QWidget* host);

    Page page() const { return page_; }
    bool isEmbedded() const { return embedded; }
    bool hasCheckInProgress() const { return userCheckPending; }
    bool isCritical() const { return criticalUpdate; }
    // The version the dialog shows, which its buttons act on.
    QString shownVersion() const { return version; }

public slots:
    void onUpdateAvailable(const QString& version, bool isCritical);
    void onUpdateCheckInProgress();
    void onNoUpdateAvailable();
    void onUpdateDownloaded(const QString& version);
    void onUpdateApplying();
    void onUpdateError(const QString& error);
    void onDownloadProgress(int percentage);
    void onDownloadCancelled();

signals:
    void checkRequested();
    // The person pressed "Try Again" (a check follows); a check the window starts is only checkRequested.
    void tryAgainClicked();
    void downloadRequested();
    void cancelDownloadRequested();
    void installRequested();
    // "Later" or "Install Later": the update is put off without a reminder date.
    void installLaterRequested();
    void snoozed(int days);
    void shownChanged(bool shown);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void buildLayout();
    void showPage(Page page, const QString& detail = {});
    void showAvailableOrCritical();
    void showProgressPage(int percentage);
    void setButton(QPushButton* button, const QString& text, void (UpdateDialog::*handler)(), bool isDefault);
    void setSnoozeMenu(bool withMenu);
    void setAppIcon();
    QString criticalMessage() const;
    void applyModality();
    void relayout();
    void applySheetTheme();

    void onDownloadClicked();
    void onCancelDownloadClicked();
    void onInstallClicked();
    void onInstallLaterClicked();
    void onCheckAgainClicked();

    std::function<QString()> releaseNotes;
    QVBoxLayout* layout = nullptr;
    QLabel* iconLabel = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* messageLabel = nullptr;
    QProgressBar* progressBar = nullptr;
    QPushButton* primaryButton = nullptr;
    QPushButton* secondaryButton = nullptr;
    QPushButton* remindButton = nullptr;
    QString version;
    bool downloading = false;
    bool downloaded = false;
    bool installing = false;
    bool criticalUpdate = false;
    bool userCheckPending = false;
    bool embedded = false;
    // Kept apart from the bar, which the checking page turns into a busy indicator.
    int downloadProgress = 0;
    Page page_ = Page::None;
};
