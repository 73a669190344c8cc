#pragma once

#include <QObject>
#include <QString>

// What the tray needs of the application core.
class ITrayHost : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual bool isTunnelActive() const = 0;
    // "server" or "client".
    virtual QString operationMode() const = 0;
    virtual void connectTunnel() = 0;
    virtual void disconnectTunnel() = 0;
    // Ends the program through its own shutdown, so no tunnel, route or DNS setting stays behind.
    virtual void quit() = 0;

signals:
    void tunnelStatusChanged(const QString& status);
    void operationModeChanged(const QString& mode);
};
