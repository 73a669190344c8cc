#pragma once

#include <QWidget>
#include <vector>

#include "Signalling/Server.h"

class QComboBox;
class QListWidget;
class QPushButton;

// The least a user needs to put devices in contact: this device's mode, the user's other servers with a
// Connect button each, and Disconnect for the client tunnel.
class ServerListPanel : public QWidget {
    Q_OBJECT

public:
    explicit ServerListPanel(QWidget* parent = nullptr);

    // This device itself is left out.
    void setServers(const std::vector<Server>& servers);
    void setMode(const QString& mode);
    // The server whose tunnel is up, or empty.
    void setConnectedServer(const QString& serverId);

    int serverCount() const;
    QPushButton* connectButton(const QString& serverId) const;
    QPushButton* disconnectButton() const { return disconnect; }
    QComboBox* modeSelector() const { return mode; }

signals:
    void modeSelected(QString mode);
    void connectRequested(QString serverId);
    void disconnectRequested();

private:
    void rebuild();

    QComboBox* mode;
    QListWidget* list;
    QPushButton* disconnect;
    std::vector<Server> listed;
    QString connectedServer;
};
