#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

// The start-up screen while the helper is reached: a status and detail line, and in its error state the
// Retry, Repair, Show Logs and Quit buttons.
class HelperInitializationScreen : public QWidget {
    Q_OBJECT

public:
    explicit HelperInitializationScreen(QWidget* parent = nullptr);

    void updateStatus(const QString& status, const QString& detail);
    void showError(const QString& detail);
    QString statusText() const;
    QString detailText() const;
    bool isShowingError() const;

signals:
    void retryRequested();
    void repairRequested();
    void showLogsRequested();
    void quitRequested();
    void installUpdateRequested();

private:
    QLabel* status;
    QLabel* detail;
    QWidget* errorButtons;
};
