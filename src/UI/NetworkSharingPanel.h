#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

// The network-sharing ("Performance Mode") line of the status page: the state read from the application
// properties "WinNatStatus" and "WinNatInstallInProgress", and the re-check button.
class NetworkSharingPanel : public QWidget {
    Q_OBJECT

public:
    explicit NetworkSharingPanel(QWidget* parent = nullptr);
    QString stateText() const;

public slots:
    void refresh();

signals:
    void winNatRecheckRequested();

private:
    QLabel* state = nullptr;
    QPushButton* recheckButton = nullptr;
};
