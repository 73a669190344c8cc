#pragma once

#include <QObject>
#include <QString>

class QThread;

namespace WireGuard {

class UpnpWorker;

// Owns the UPnP thread and its worker, which asks the gateway for its external address off the GUI thread.
// Lives on the thread that creates it (the GUI thread); the thread is made in the creating thread's network
// namespace. Destruction waits for a discovery in progress.
class UpnpThreadManager : public QObject {
    Q_OBJECT
public:
    explicit UpnpThreadManager(QObject* parent = nullptr);
    ~UpnpThreadManager() override;

    // Queues one check on the UPnP thread; returns at once.
    void requestExternalIP(const QString& ip);

signals:
    // A new external address of the gateway (a unicast IPv4 address); the owner stores and announces it.
    void publicIPUpdated(const QString& ip);
    // Every check ends with this, whatever its outcome.
    void upnpDiscoveryCompleted();

private slots:
    void handleUpnpExternalIPFound(const QString& ip);
    void cleanupThread();

private:
    QThread* thread;
    UpnpWorker* worker;
};

}  // namespace WireGuard
