#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QWebSocket>
#include <memory>

namespace DevService {

// One device's open WebSocket: who it is (fixed for its life), when it last showed a sign of life,
// and the sending of frames in the envelope {"type", "payload"}.
class SignallingLink : public QObject {
    Q_OBJECT

public:
    SignallingLink(std::unique_ptr<QWebSocket> socket, QString userId, QString sessionId, QString deviceId,
                   QObject* parent = nullptr);
    ~SignallingLink() override;

    const QString& userId() const { return userId_; }
    const QString& sessionId() const { return sessionId_; }
    const QString& deviceId() const { return deviceId_; }
    QString peerAddress() const;
    qint64 openedAtMs() const { return openedAtMs_; }
    qint64 idleMs() const { return activity_.elapsed(); }

    void send(const QString& type, const QJsonValue& payload);
    // A list answered or pushed: remembered, so that a push of the same list again is left out.
    void sendList(const QString& type, const QJsonValue& payload);
    void sendIfChanged(const QString& type, const QJsonValue& payload);
    // A peer that does not read has its link aborted once this much waits to be sent.
    static constexpr qint64 kMaxUnsentBytes = 1024 * 1024;
    void sendText(const QString& text);
    void ping();
    void close(int code, const QString& reason);
    void abort();
    // Closes with 4401 at this time (seconds since the epoch): the access token's "exp" or the session's end.
    void closeAt(qint64 expiresSeconds);

signals:
    void textFrame(DevService::SignallingLink* link, const QString& text);
    void binaryFrame(DevService::SignallingLink* link);
    void closed(DevService::SignallingLink* link);

private:
    std::unique_ptr<QWebSocket> socket_;
    QString userId_;
    QString sessionId_;
    QString deviceId_;
    qint64 openedAtMs_;
    QElapsedTimer activity_;
    QTimer expiryTimer_;
    qint64 closeAtSeconds_ = 0;
    bool closedReported_ = false;
    bool overflowed_ = false;
    QHash<QString, QByteArray> lastLists_;  // type -> the last list sent, as sent
};

// The address of a socket's peer, IPv4-mapped IPv6 shown as IPv4.
QString plainAddress(const QHostAddress& address);

}  // namespace DevService
