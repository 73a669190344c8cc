#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QWebSocket>
#include <optional>

namespace DevServiceTest {

struct Frame {
    QString text;
    QString type;
    QJsonValue payload;
    qint64 receivedNs = 0;  // steady clock, for latency figures
};

// One device as the program speaks on its link: the upgrade with the bearer token and device id,
// frames in the envelope, pings answered by Qt.
class ScriptedDevice : public QObject {
    Q_OBJECT

public:
    ScriptedDevice(QString deviceId, QString token, QSslConfiguration tls);

    // Opens wss://127.0.0.1:port/ws (or ws:// without TLS) and waits until it is open or closed.
    bool open(const QString& baseUrl);
    bool isOpen() const { return socket_.state() == QAbstractSocket::ConnectedState; }
    const QString& id() const { return deviceId_; }
    void setToken(const QString& token) { token_ = token; }

    void send(const QString& type, const QJsonObject& payload);
    void sendText(const QString& text);

    // The first unread frame of this type (other frames stay queued), within the limit.
    std::optional<Frame> waitFor(const QString& type, int timeoutMs = 5000);
    // The next unread frame of any type.
    std::optional<Frame> next(int timeoutMs = 5000);
    // True when no frame of this type arrives within the time.
    bool quietFor(const QString& type, int timeoutMs);
    void discardFrames() { frames_.clear(); }
    int unreadCount() const { return static_cast<int>(frames_.size()); }

    bool waitClosed(int timeoutMs = 5000);
    const QList<Frame>& frames() const { return frames_; }
    int closeCode() const { return closeCode_; }
    QString closeReason() const { return closeReason_; }
    void close() { socket_.close(); }

signals:
    void frameReceived();

private:
    QString deviceId_;
    QString token_;
    QWebSocket socket_;
    QList<Frame> frames_;
    bool closed_ = false;
    int closeCode_ = 0;
    QString closeReason_;
};

// "request_id" values as the program makes them.
QString newId();

}  // namespace DevServiceTest
