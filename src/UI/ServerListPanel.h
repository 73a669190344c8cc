#pragma once

#include <QWidget>
#include <vector>

#include "Signalling/PeerInfo.h"

class QComboBox;
class QListWidget;
class QPushButton;

// Stand-in until the choice of mode and the server overview have screens: this device's mode and, on a
// server, its clients with Remove each.
class ServerListPanel : public QWidget {
    Q_OBJECT

public:
    explicit ServerListPanel(QWidget* parent = nullptr);

    void setMode(const QString& mode);
    // This device's peers as the service lists them; the clients among them are shown.
    void setPeers(const std::vector<PeerInfo>& peers);

    int clientCount() const;
    QPushButton* removeButton(const QString& clientId) const;
    QComboBox* modeSelector() const { return mode; }

signals:
    void modeSelected(QString mode);
    void removeClientRequested(QString clientId);

private:
    void rebuildClients();

    QComboBox* mode;
    QListWidget* clientList;
    std::vector<PeerInfo> clients;
};
