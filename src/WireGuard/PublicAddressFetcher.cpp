/*
 * Asks an HTTP echo service for the device's public address and emits the answer as a signal once
 * it proves to be a plain IP address. A fetch first drops the request still in flight, then sends
 * a new one whose finished signal leads to the reply handler. The pending pointer ties these steps
 * together: set on sending, cleared on completion or cancellation. Network work stays on the
 * thread that owns the object.
 */
#include "WireGuard/PublicAddressFetcher.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

#include "Utils/Logger.h"

namespace WireGuard {

PublicAddressFetcher::PublicAddressFetcher(QUrl echoUrl, QObject* parent)
    : QObject(parent), echoUrl(std::move(echoUrl)), network(new QNetworkAccessManager(this)) {}

PublicAddressFetcher::~PublicAddressFetcher() { forgetPendingReply(); }

void PublicAddressFetcher::forgetPendingReply() {
    if (!pendingReply) return;
    // Disconnecting comes before abort() because abort() emits finished at once; still connected,
    // the handler would run for the dropped request and log its cancellation as an error.
    pendingReply->disconnect(this);
    pendingReply->abort();
    pendingReply->deleteLater();
    pendingReply = nullptr;
}

void PublicAddressFetcher::fetchPublicIP() {
    if (QThread::currentThread() != thread()) {
        Logger::warning(QStringLiteral("NetworkAddressManager::fetchPublicIP called from wrong thread; dispatching to "
                                       "owner thread (current=%1 owner=%2)")
                            .arg(reinterpret_cast<quintptr>(QThread::currentThread()), 0, 16)
                            .arg(reinterpret_cast<quintptr>(thread()), 0, 16),
                        __FILE__, __LINE__);
        // The queued call runs in the owner thread's event loop, where the thread check passes and
        // the fetch goes ahead.
        QMetaObject::invokeMethod(this, [self = QPointer<PublicAddressFetcher>(this)] {
            if (self) self->fetchPublicIP();
        }, Qt::QueuedConnection);
        return;
    }
    forgetPendingReply();
    QNetworkRequest request(echoUrl);
    // Redirects are followed, except from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = network->get(request);
    pendingReply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { handlePublicIPReply(reply); });
}

void PublicAddressFetcher::handlePublicIPReply(QNetworkReply* reply) {
    // Cleared so that the next fetch doesn't abort a reply that has already finished.
    if (pendingReply == reply) pendingReply = nullptr;
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        Logger::error(QStringLiteral("Error fetching public IP: %1").arg(reply->errorString()), __FILE__, __LINE__);
        return;
    }
    // One byte beyond the limit is enough to tell a long body: 300 bytes are read as 257, which
    // the size check refuses.
    const QByteArray body = reply->read(kMaximumAnswerBytes + 1);
    const QString text = QString::fromUtf8(body).trimmed();
    if (text.isEmpty()) return;
    // Whatever else a service or a portal in between answers is not taken as the address.
    const QHostAddress address(text);
    // The text must equal Qt's own spelling of the address, ignoring case: "2001:DB8::1" passes,
    // while "2001:db8:0:0:0:0:0:1" is refused because Qt writes it as "2001:db8::1".
    if (body.size() > kMaximumAnswerBytes || address.isNull() ||
        address.toString().compare(text, Qt::CaseInsensitive) != 0) {
        Logger::error(QStringLiteral("Error fetching public IP: the answer is not an IP address (%1 bytes)")
                          .arg(body.size()),
                      __FILE__, __LINE__);
        return;
    }
    emit publicIPUpdated(text);
}

}  // namespace WireGuard
