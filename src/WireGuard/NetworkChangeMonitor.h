#pragma once

#include <QObject>

namespace WireGuard {

// Reports changes of the machine's network that can change its public address, its NAT or its reachable
// endpoints. majorNetworkChange is emitted on the thread the monitor lives in.
class NetworkChangeMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

public slots:
    virtual void start() = 0;
    virtual void stop() = 0;

signals:
    void majorNetworkChange();
};

// The platform's monitor; the caller owns it.
NetworkChangeMonitor* createNetworkChangeMonitor(QObject* parent);

}  // namespace WireGuard
