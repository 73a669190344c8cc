#pragma once

#include <QWidget>
#include <vector>

#include "Signalling/PeerInfo.h"
#include "Signalling/Server.h"

class QComboBox;
class QListWidget;
class QPushButton;

// The least a user needs to put devices in contact: this device's mode, the user's other servers with a
// Connect button each, Disconnect for the client tunnel, and on a server its clients with Remove each.
class ServerListPanel : public QWidget {
    Q_OBJECT

public:
    explicit ServerListPanel(QWidget* parent = nullptr);

    // This device itself is left out.
    void setServers(const std::vector<Server>& servers);
    void setMode(const QString& mode);
    // The server whose tunnel is up, or empty.
    void setConnectedServer(const QString& serverId);
    // This device's peers as the service lists them; the clients among them are shown.
    void setPeers(const std::vector<PeerInfo>& peers);

    int serverCount() const;
    QPushButton* connectButton(const QString& serverId) const;
    int clientCount() const;
    QPushButton* removeButton(const QString& clientId) const;
    QPushButton* disconnectButton() const { return disconnect; }
    QComboBox* modeSelector() const { return mode; }

signals:
    void modeSelected(QString mode);
    void connectRequested(QString serverId);
    void disconnectRequested();
    void removeClientRequested(QString clientId);

private:
    void rebuild();
    void rebuildClients();

    QComboBox* mode;
    QListWidget* list;
    QListWidget* clientList;
    std::vector<PeerInfo> clients;
    QPushButton* disconnect;
    std::vector<Server> listed;
    QString connectedServer;
};
