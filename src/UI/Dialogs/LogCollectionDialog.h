#pragma once

#include <QDialog>
#include <QFutureWatcher>
#include <QString>
#include <QThreadPool>

class QCheckBox;
class QListWidget;
class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;

// "Send Logs to Support": lists the program's log files with their details, opens one in the system's
// viewer, and builds the support package on the user's desktop off the GUI thread, with its progress. When
// the package is ready its path goes to the clipboard and its folder is opened. Nothing is uploaded here.
class LogCollectionDialog : public QDialog {
    Q_OBJECT

public:
    explicit LogCollectionDialog(QWidget* parent = nullptr);
    ~LogCollectionDialog() override;

private slots:
    void collectLogs();
    void viewSelectedLog();
    void refreshLogList();
    void handleCollectionComplete();
    void applyCurrentTheme();

private:
    void buildLayout();
    void showLogDetails(const QString& logPath);
    void setCollecting(bool collecting);

    QLabel* statusLabel = nullptr;
    QPushButton* collectButton = nullptr;
    QPushButton* refreshButton = nullptr;
    QPushButton* viewLogButton = nullptr;
    QPushButton* closeButton = nullptr;
    QProgressBar* progressBar = nullptr;
    QListWidget* logList = nullptr;
    QTextEdit* detailsView = nullptr;
    QCheckBox* includeDiagnosticsCheck = nullptr;
    QFutureWatcher<QString>* collectionWatcher = nullptr;
    // The package is built on a thread of the dialog's own, at a lower priority than the event loop.
    QThreadPool collectionThread;
};
