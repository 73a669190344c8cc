/*
 * Runs UpnpWorker on a thread of its own: requests go to it as queued calls, and its signals come
 * back as queued deliveries, so both handlers run on the manager's thread.
 */
#include "WireGuard/UpnpThreadManager.h"

#include <QMetaObject>
#include <QThread>

#include "WireGuard/UpnpWorker.h"

namespace WireGuard {

UpnpThreadManager::UpnpThreadManager(QObject* parent) : QObject(parent), thread(new QThread), worker(new UpnpWorker) {
    worker->moveToThread(thread);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &UpnpWorker::upnpExternalIPFound, this, &UpnpThreadManager::handleUpnpExternalIPFound);
    connect(worker, &UpnpWorker::upnpDiscoveryCompleted, this, &UpnpThreadManager::cleanupThread);
    thread->start(QThread::InheritPriority);
}

UpnpThreadManager::~UpnpThreadManager() {
    // quit() takes effect only once a running check returns. The thread object may be deleted only
    // after wait(), and its finished signal is what disposes of the worker.
    thread->quit();
    thread->wait();
    delete thread;
}

void UpnpThreadManager::requestExternalIP(const QString& ip) {
    QMetaObject::invokeMethod(worker, "checkUpnpExternalIP", Qt::QueuedConnection, Q_ARG(QString, ip));
}

void UpnpThreadManager::handleUpnpExternalIPFound(const QString& ip) { emit publicIPUpdated(ip); }

void UpnpThreadManager::cleanupThread() { emit upnpDiscoveryCompleted(); }

}  // namespace WireGuard
