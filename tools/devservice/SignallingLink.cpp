/*
 * Wraps one device's WebSocket and turns its events into signals that carry the link itself, so a
 * receiver can tell which device a frame or a close belongs to. Outgoing JSON passes through
 * sendText, which drops frames once the socket is not connected or too much is unsent. List frames
 * are also remembered by type, so an unchanged one can be skipped. A single-shot timer closes the
 * link when its sign-in expires.
 */
#include "SignallingLink.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtDebug>

namespace DevService {

// An IPv4-mapped IPv6 address, as a dual-stack listener reports IPv4 peers, comes out in dotted
// IPv4 form, so one host has one spelling.
QString plainAddress(const QHostAddress& address) {
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4).toString() : address.toString();
}

SignallingLink::SignallingLink(std::unique_ptr<QWebSocket> socket, QString userId, QString sessionId, QString deviceId,
                               QObject* parent)
    : QObject(parent),
      socket_(std::move(socket)),
      userId_(std::move(userId)),
      sessionId_(std::move(sessionId)),
      deviceId_(std::move(deviceId)),
      openedAtMs_(QDateTime::currentMSecsSinceEpoch()) {
    activity_.start();
    expiryTimer_.setSingleShot(true);
    // Goes back through closeAt, which either closes or starts another round if the end is still
    // ahead.
    connect(&expiryTimer_, &QTimer::timeout, this, [this] { closeAt(closeAtSeconds_); });
    connect(socket_.get(), &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        activity_.restart();
        emit textFrame(this, text);
    });
    connect(socket_.get(), &QWebSocket::binaryMessageReceived, this, [this](const QByteArray&) {
        activity_.restart();
        emit binaryFrame(this);
    });
    // Pongs count as activity, so a device that sends no frames but answers ping() does not look
    // idle.
    connect(socket_.get(), &QWebSocket::pong, this, [this](quint64, const QByteArray&) { activity_.restart(); });
    connect(socket_.get(), &QWebSocket::disconnected, this, [this] {
        if (closedReported_) return;
        // Set before the signal, so closed is emitted at most once per link.
        closedReported_ = true;
        emit closed(this);
    });
}

SignallingLink::~SignallingLink() {
    // The socket outlives this body as a member; cutting its signals keeps a late disconnected
    // from reaching a half-destroyed link.
    if (socket_) socket_->disconnect(this);
}

QString SignallingLink::peerAddress() const { return plainAddress(socket_->peerAddress()); }

void SignallingLink::send(const QString& type, const QJsonValue& payload) {
    const QJsonObject frame{{"type", type}, {"payload", payload}};
    sendText(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

void SignallingLink::sendList(const QString& type, const QJsonValue& payload) {
    const QByteArray text =
        QJsonDocument(QJsonObject{{"type", type}, {"payload", payload}}).toJson(QJsonDocument::Compact);
    lastLists_.insert(type, text);
    sendText(QString::fromUtf8(text));
}

void SignallingLink::sendIfChanged(const QString& type, const QJsonValue& payload) {
    const QByteArray text =
        QJsonDocument(QJsonObject{{"type", type}, {"payload", payload}}).toJson(QJsonDocument::Compact);
    // A type not sent before yields an empty array, which never equals a frame, so the first list
    // goes out.
    if (lastLists_.value(type) == text) return;
    lastLists_.insert(type, text);
    sendText(QString::fromUtf8(text));
}

void SignallingLink::sendText(const QString& text) {
    if (overflowed_ || socket_->state() != QAbstractSocket::ConnectedState) return;
    socket_->sendTextMessage(text);
    if (socket_->bytesToWrite() > kMaxUnsentBytes) {
        // Later, not here: the hub may be walking its links while it sends.
        overflowed_ = true;
        qInfo().noquote() << "Link of device" << deviceId_ << "reads nothing; aborted with" << socket_->bytesToWrite()
                          << "bytes unsent";
        // The queued call is dropped if the link is destroyed first.
        QMetaObject::invokeMethod(
            this, [this] { socket_->abort(); }, Qt::QueuedConnection);
    }
}

void SignallingLink::ping() {
    if (socket_->state() == QAbstractSocket::ConnectedState) socket_->ping();
}

void SignallingLink::close(int code, const QString& reason) {
    socket_->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
}

void SignallingLink::abort() { socket_->abort(); }

// Takes seconds since the epoch. With 30 days left, 2592000000 ms, the first round runs 2147483647
// ms and the second the remaining 444516353 ms or so.
void SignallingLink::closeAt(qint64 expiresSeconds) {
    closeAtSeconds_ = expiresSeconds;
    const qint64 remainingMs = expiresSeconds * 1000 - QDateTime::currentMSecsSinceEpoch();
    if (remainingMs <= 0) return close(4401, QStringLiteral("authentication required: token expired"));
    // A timer reaches at most about 24 days; a later end takes more than one round.
    expiryTimer_.start(static_cast<int>(std::min<qint64>(remainingMs, std::numeric_limits<int>::max())));
}

}  // namespace DevService
