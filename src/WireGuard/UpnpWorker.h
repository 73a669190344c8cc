#pragma once

#include <QObject>
#include <QString>

namespace WireGuard {

// Asks the UPnP gateway for its external address, on the UPnP thread. A failing gateway is logged once per
// run of failures; an address is announced only when it is new, and only when it is a unicast IPv4 address.
class UpnpWorker : public QObject {
    Q_OBJECT
public:
    static constexpr int kDiscoveryDelayMilliseconds = 2000;

    using QObject::QObject;

public slots:
    // interfaceIp is informational: the discovery is not bound to it.
    void checkUpnpExternalIP(const QString& interfaceIp);

signals:
    void upnpExternalIPFound(const QString& ip);
    void upnpDiscoveryCompleted();

private:
    enum Outcome { kNoneYet = 0, kFound = 1, kFailed = 2 };

    void logFailureOnce(int level, const QString& message);

    int lastUpnpOutcome = kNoneYet;
    QString lastUpnpExternalIp;
};

}  // namespace WireGuard
