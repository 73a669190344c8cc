#include "ConnectionGate.h"

#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>

#include "AddressKeys.h"

namespace DevService {
namespace {

// After an answer the gate writes itself the connection lingers, dropping what still arrives, so that
// closing with unread bytes (a reset) does not wipe the answer before the client read it; then it
// closes, and is cut.
constexpr int kAnswerLingerMs = 1000;
constexpr int kAnswerDrainMs = 5000;
// A sender that keeps pushing after the answer would have every byte decrypted on the event loop.
constexpr qint64 kMaxDrainBytes = 1024 * 1024;
// A streamed body is read from the connection at most this much at a time: whatever the sender
// pushes waits in the kernel, not in the service.
constexpr qint64 kStreamReadBufferBytes = 256 * 1024;
// A request head still unfinished this long after its request began is as good as idle: a sender that keeps one
// half sent forever must not keep its connection out of the reach of eviction.
constexpr qint64 kUnfinishedHeadIdleMs = 1000;

QByteArray reasonPhrase(int status) {
    switch (status) {
        case 201:
            return "Created";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

}  // namespace

// Lives as a child of its socket: counted while the socket exists, guarding its bytes once admitted.
class GuardedConnection : public QObject {
public:
    // Holds one of the service's connections under the caller's share keys until it goes.
    GuardedConnection(QTcpSocket* socket, QString address, QStringList shareKeys, ConnectionGate* gate)
        : QObject(socket),
          socket_(socket),
          address_(std::move(address)),
          shareKeys_(std::move(shareKeys)),
          gate_(gate),
          connections_(gate->connections_),
          limits_(gate->limits_),
          guard_(gate->policy_, address_) {
        idle_.setSingleShot(true);
        connect(&idle_, &QTimer::timeout, this, [this] { onIdleTimer(); });
        request_.setSingleShot(true);
        connect(&request_, &QTimer::timeout, this, [this] { onRequestTimer(); });
        unfinishedHead_.setSingleShot(true);
        // A timer may fire a little early, before the head counts as long unfinished; nothing else would ask again.
        connect(&unfinishedHead_, &QTimer::timeout, this, [this] {
            const qint64 left = kUnfinishedHeadIdleMs - requestClock_.elapsed();
            if (guard_.midHead() && left > 0) return unfinishedHead_.start(static_cast<int>(left));
            offerRoom();
        });
        uploadDeadline_.setSingleShot(true);
        connect(&uploadDeadline_, &QTimer::timeout, this, [this] { endUpload("upload not finished in time"); });
        connect(&uploadRate_, &QTimer::timeout, this, [this] { checkUploadRate(); });
    }
    ~GuardedConnection() override {
        if (streamed_.laggards) streamed_.laggards->remove(this);
        connections_->busy(this);
        if (!released_) connections_->release(shareKeys_);
        if (gate_ && handshaking_) ConnectionGate::decrement(gate_->handshaking_, address_);
    }

    void startHandshake(const QSslConfiguration& tls, int limitMs) {
        auto* ssl = static_cast<QSslSocket*>(socket_);
        handshaking_ = true;
        ++gate_->handshaking_[address_];
        ssl->setSslConfiguration(tls);
        // A failed or stalled handshake ends the socket; nothing above ever saw it.
        connect(ssl, &QSslSocket::encrypted, this, [this] {
            handshakeTimer_.stop();
            handshaking_ = false;
            socket_->disconnect(this);
            if (gate_) ConnectionGate::decrement(gate_->handshaking_, address_);
            if (gate_) gate_->admit(socket_, this);
        });
        connect(ssl, &QAbstractSocket::errorOccurred, this, [this] { endUnadmitted(); });
        connect(ssl, &QAbstractSocket::disconnected, this, [this] { endUnadmitted(); });
        handshakeTimer_.setSingleShot(true);
        connect(&handshakeTimer_, &QTimer::timeout, this, [this] { endUnadmitted(); });
        handshakeTimer_.start(limitMs);
        ssl->startServerEncryption();
    }

    void watch() {
        lastActivity_.start();
        idle_.start(limits_.idleMs);
        startRequestTimer();
        reading_ = connect(socket_, &QIODevice::readyRead, this, [this] { onReadyRead(); });
        // Bytes going out count as much as bytes coming in: a long download is not idle. An answer written
        // leaves the connection between two requests.
        connect(socket_, &QIODevice::bytesWritten, this, [this] {
            lastActivity_.start();
            offerRoom();
        });
        if (auto* ssl = qobject_cast<QSslSocket*>(socket_)) {
            connect(ssl, &QSslSocket::encryptedBytesWritten, this, [this] { lastActivity_.start(); });
        }
    }

private:
    void endUnadmitted() {
        socket_->abort();
        socket_->deleteLater();
    }

    // Between two requests, or with a head long unfinished, the connection may be closed for a new caller's room.
    void offerRoom() {
        if (!reading_ || answering_ || streamed_.stream) return;
        if (guard_.midRequest() && !(guard_.midHead() && requestClock_.elapsed() >= kUnfinishedHeadIdleMs)) return;
        connections_->idle(this, shareKeys_.value(kNetworkPlace), [this] { return closeForRoom(); });
    }

    void startRequestTimer() {
        request_.start(limits_.requestMs);
        requestClock_.start();
    }

    bool closeForRoom() {
        const auto* ssl = qobject_cast<QSslSocket*>(socket_);
        if (!reading_ || answering_ || socket_->bytesToWrite() > 0 || (ssl && ssl->encryptedBytesToWrite() > 0)) {
            return false;
        }
        released_ = true;
        connections_->release(shareKeys_);
        socket_->abort();
        return true;
    }

    void onIdleTimer() {
        // A socket the HTTP server handed to its WebSocket server (after the 101) lost the
        // connections of its reads, ours too; the link's own sweep holds from then on.
        if (!reading_) return;
        const qint64 quiet = lastActivity_.elapsed();
        if (quiet < limits_.idleMs) return idle_.start(static_cast<int>(limits_.idleMs - quiet));
        socket_->disconnectFromHost();
    }

    // A connection that began no request is closed quietly, as a browser's spare one may be.
    void onRequestTimer() {
        if (!guard_.midRequest()) return socket_->disconnectFromHost();
        refuse(408, "request not sent in time");
    }

    void onReadyRead() {
        lastActivity_.start();
        connections_->busy(this);
        const auto verdict = guard_.feed(socket_->peek(socket_->bytesAvailable()));
        switch (verdict.kind) {
            case RequestSizeGuard::Verdict::Kind::Continue:
                // A request's time runs from its first byte to its last, however its bytes are spread.
                if (!guard_.midRequest()) {
                    request_.stop();
                } else if (!request_.isActive()) {
                    startRequestTimer();
                }
                if (!guard_.midHead()) {
                    unfinishedHead_.stop();
                } else if (const qint64 left = kUnfinishedHeadIdleMs - requestClock_.elapsed(); left > 0) {
                    unfinishedHead_.start(static_cast<int>(left));
                } else {
                    offerRoom();
                }
                return;
            case RequestSizeGuard::Verdict::Kind::Refused:
                return refuse(verdict.status, verdict.reason);
            case RequestSizeGuard::Verdict::Kind::Stream:
                // The bytes of an earlier request ahead of it are the HTTP server's to read: a pipelined
                // upload cannot be taken from it.
                if (verdict.afterOtherRequest) return refuse(400, "bad request");
                return startStream(verdict.headEnd, verdict.bodyLength);
        }
    }

    // The connection is the stream's from its head on: the HTTP server reads none of it again (this
    // signal's call of its slot included), and what it read of the head is dropped.
    void startStream(qsizetype headEnd, qint64 length) {
        connections_->busy(this);
        QObject::disconnect(socket_, &QIODevice::readyRead, nullptr, nullptr);
        if (socket_->isTransactionStarted()) socket_->commitTransaction();
        streamed_ = guard_.handOver();
        bodyLeft_ = length;
        bodyLength_ = length;
        request_.stop();
        uploadClock_.start();
        const qint64 dueMs = limits_.requestMs + length * 1000 / limits_.uploadDueBytesPerSecond;
        uploadDeadline_.start(static_cast<int>(std::min<qint64>(limits_.uploadDeadlineMs, dueMs)));
        uploadRate_.start(limits_.uploadRateWindowMs);
        if (streamed_.laggards) {
            streamed_.laggards->add(this, {[this] { return bytesBehind(); },
                                           [this] {
                                               endUpload("upload too slow");
                                               return true;
                                           },
                                           length});
        }
        socket_->setReadBufferSize(kStreamReadBufferBytes);
        reading_ = connect(socket_, &QIODevice::readyRead, this, [this] { streamBody(socket_->readAll()); });
        streamBody(socket_->readAll().sliced(headEnd));
    }

    void streamBody(const QByteArray& bytes) {
        lastActivity_.start();
        const qint64 take = std::min<qint64>(bodyLeft_, bytes.size());
        bodyLeft_ -= take;
        windowBytes_ += take;
        const bool kept = streamed_.stream->take(QByteArrayView(bytes).first(take));
        if (kept && bodyLeft_ > 0) return;
        // The answer may take a while (the report is written out): nothing more is read meanwhile, and the
        // upload's hold lasts until it comes.
        stopReading();
        stopUploadTimers();
        if (kept && streamed_.arrived) streamed_.arrived();
        const BodyAllowance finished = std::exchange(streamed_, {});
        finished.stream->finish(
            [connection = QPointer<GuardedConnection>(this), finished](const StreamedBody::Answer& answer) {
                if (connection) connection->respond(answer.status, answer.json);
            });
    }

    // A body that trickles in would hold its share of the uploads' bytes as long as its sender likes.
    void checkUploadRate() {
        const qint64 due = std::min(bodyLeft_, limits_.uploadMinBytesPerSecond * limits_.uploadRateWindowMs / 1000);
        if (std::exchange(windowBytes_, 0) < due) endUpload("upload too slow");
    }

    void endUpload(const QByteArray& reason) {
        stopUploadTimers();
        streamed_ = {};
        refuse(408, reason);
    }

    // How far the body is behind what is due of it by now.
    double bytesBehind() const {
        const qint64 due = std::min(bodyLength_, limits_.uploadDueBytesPerSecond * uploadClock_.elapsed() / 1000);
        return static_cast<double>(due - (bodyLength_ - bodyLeft_));
    }

    void stopUploadTimers() {
        uploadDeadline_.stop();
        uploadRate_.stop();
        if (streamed_.laggards) streamed_.laggards->remove(this);
    }

    void refuse(int status, const QByteArray& reason) {
        respond(status,
                QJsonDocument(QJsonObject{{"error", QString::fromLatin1(reason)}}).toJson(QJsonDocument::Compact));
    }

    // What still arrives is dropped, up to a limit; the idle time no longer counts.
    void stopReading() {
        QObject::disconnect(socket_, &QIODevice::readyRead, nullptr, nullptr);
        if (socket_->isTransactionStarted()) socket_->commitTransaction();
        socket_->readAll();
        reading_ = connect(socket_, &QIODevice::readyRead, this, [this] {
            drained_ += socket_->readAll().size();
            if (drained_ > kMaxDrainBytes) socket_->abort();
        });
        idle_.stop();
        request_.stop();
        unfinishedHead_.stop();
    }

    // Answers and closes before the HTTP server sees more bytes.
    void respond(int status, const QByteArray& json) {
        answering_ = true;
        connections_->busy(this);
        stopReading();
        socket_->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size()) +
                       "\r\nConnection: close\r\n\r\n" + json);
        QTimer::singleShot(kAnswerLingerMs, this, [this] { socket_->disconnectFromHost(); });
        QTimer::singleShot(kAnswerDrainMs, this, [this] { socket_->abort(); });
    }

    QTcpSocket* socket_;
    QString address_;
    QStringList shareKeys_;
    QPointer<ConnectionGate> gate_;
    std::shared_ptr<ConnectionShares> connections_;
    ConnectionLimits limits_;
    RequestSizeGuard guard_;
    BodyAllowance streamed_;  // of the body streamed now, with its hold
    qint64 bodyLeft_ = 0;
    qint64 bodyLength_ = 0;
    QElapsedTimer uploadClock_;
    qint64 windowBytes_ = 0;  // of the streamed body since the last rate check
    QTimer handshakeTimer_;
    QTimer idle_;
    QTimer request_;
    QElapsedTimer requestClock_;  // since the request's first byte, or the connection's start
    QTimer unfinishedHead_;
    QTimer uploadDeadline_;
    QTimer uploadRate_;
    QElapsedTimer lastActivity_;
    QMetaObject::Connection reading_;
    qint64 drained_ = 0;
    bool handshaking_ = false;
    bool answering_ = false;  // the gate's own answer, after which the connection closes
    bool released_ = false;   // its share given back ahead of its end
};

ConnectionGate::ConnectionGate(std::optional<QSslConfiguration> tls, ConnectionLimits limits,
                               RequestSizeGuard::Policy policy, std::shared_ptr<ConnectionShares> connections,
                               QObject* parent)
    : QTcpServer(parent),
      tls_(std::move(tls)),
      limits_(limits),
      policy_(std::move(policy)),
      connections_(std::move(connections)) {
    // Only finished handshakes are queued and the HTTP server takes them at once.
    setMaxPendingConnections(std::numeric_limits<int>::max());
}

void ConnectionGate::incomingConnection(qintptr descriptor) {
    QTcpSocket* socket = tls_ ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(static_cast<int>(descriptor));
        delete socket;
        return;
    }
    const QString address = callerKey(socket->peerAddress());
    const QStringList keys = shareKeys(socket->peerAddress());
    if ((tls_ && handshaking_.value(address) >= limits_.handshakesPerAddress) || !connections_->take(keys)) {
        socket->abort();
        delete socket;
        return;
    }
    auto* connection = new GuardedConnection(socket, address, keys, this);
    if (tls_) {
        connection->startHandshake(*tls_, limits_.handshakeMs);
    } else {
        admit(socket, connection);
    }
}

void ConnectionGate::admit(QTcpSocket* socket, GuardedConnection* connection) {
    // The guard must see each read before the HTTP server's own handler does.
    connection->watch();
    addPendingConnection(socket);
    if (socket->bytesAvailable() > 0) {
        QMetaObject::invokeMethod(
            socket, [socket] { emit socket->readyRead(); }, Qt::QueuedConnection);
    }
}

std::shared_ptr<ConnectionShares> ConnectionGate::connectionShares(const ConnectionLimits& limits) {
    const qint64 eighth = std::max(1, limits.maxConnections / 8);
    const qint64 network = std::min<qint64>(limits.connectionsPerNetwork, eighth);
    return std::make_shared<ConnectionShares>(
        NetworkShares(limits.maxConnections, {limits.connectionsPerAddress, network, 2 * network, 4 * network}, eighth,
                      kFewConnectionsPerNetwork),
        eighth);
}

void ConnectionGate::decrement(QHash<QString, int>& counts, const QString& address) {
    if (--counts[address] <= 0) counts.remove(address);
}

}  // namespace DevService
