#pragma once

#include <QDialog>
#include <QFutureWatcher>
#include <QPointer>
#include <QString>
#include <functional>

#include "Signalling/ServiceEndpoints.h"

class LogReportUploader;
class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;

// "Report an Issue": the user's note and a support package with system diagnostics go to the service as a
// "user_report". The package is built off the GUI thread in its own log-reports folder and removed once the
// upload is over; "Advanced…" offers the log collection dialog for a package on the desktop instead.
class IssueReporterDialog : public QDialog {
    Q_OBJECT

public:
    using TokenProvider = std::function<QString()>;

    explicit IssueReporterDialog(TokenProvider tokenProvider, QWidget* parent = nullptr);
    ~IssueReporterDialog() override;

    // Where the uploads go; the uploader's own default when unset.
    void setEndpointSource(ServiceEndpoints::Source source);

private slots:
    void onSendClicked();
    void onAdvancedClicked();
    void onCollectionFinished();
    void onUploadCompleted(bool success, const QString& errorMessage);
    void applyCurrentTheme();

private:
    void buildLayout();
    void setBusy(bool busy);
    void showResult(bool success, const QString& message);

    TokenProvider tokenProvider;
    ServiceEndpoints::Source endpointSource;
    QTextEdit* notesEdit = nullptr;
    QLabel* promptLabel = nullptr;
    QLabel* privacyNoteLabel = nullptr;
    QLabel* statusLabel = nullptr;
    QProgressBar* progressBar = nullptr;
    QPushButton* advancedButton = nullptr;
    QPushButton* sendButton = nullptr;
    QFutureWatcher<QString>* collectionWatcher = nullptr;
    bool packagePending = false;
    bool reportSent = false;
    QPointer<LogReportUploader> uploader;
};
