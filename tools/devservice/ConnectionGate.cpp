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

QByteArray reasonPhrase(int status) {
    switch (status) {
        case 201:
            return "Created";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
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
    GuardedConnection(QTcpSocket* socket, QString address, ConnectionGate* gate)
        : QObject(socket), socket_(socket), address_(std::move(address)), gate_(gate), guard_(gate->policy_, address_) {
        ++gate->open_[address_];
        idle_.setSingleShot(true);
        connect(&idle_, &QTimer::timeout, this, [this] { onIdleTimer(); });
    }
    ~GuardedConnection() override {
        if (!gate_) return;
        if (handshaking_) ConnectionGate::decrement(gate_->handshaking_, address_);
        ConnectionGate::decrement(gate_->open_, address_);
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

    void watch(int idleMs) {
        idleMs_ = idleMs;
        lastActivity_.start();
        idle_.start(idleMs_);
        reading_ = connect(socket_, &QIODevice::readyRead, this, [this] { onReadyRead(); });
        // Bytes going out count as much as bytes coming in: a long download is not idle.
        connect(socket_, &QIODevice::bytesWritten, this, [this] { lastActivity_.start(); });
        if (auto* ssl = qobject_cast<QSslSocket*>(socket_)) {
            connect(ssl, &QSslSocket::encryptedBytesWritten, this, [this] { lastActivity_.start(); });
        }
    }

private:
    void endUnadmitted() {
        socket_->abort();
        socket_->deleteLater();
    }

    void onIdleTimer() {
        // A socket the HTTP server handed to its WebSocket server (after the 101) lost the
        // connections of its reads, ours too; the link's own sweep holds from then on.
        if (!reading_) return;
        const qint64 quiet = lastActivity_.elapsed();
        if (quiet < idleMs_) return idle_.start(static_cast<int>(idleMs_ - quiet));
        socket_->disconnectFromHost();
    }

    void onReadyRead() {
        lastActivity_.start();
        const auto verdict = guard_.feed(socket_->peek(socket_->bytesAvailable()));
        switch (verdict.kind) {
            case RequestSizeGuard::Verdict::Kind::Continue:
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
        QObject::disconnect(socket_, &QIODevice::readyRead, nullptr, nullptr);
        if (socket_->isTransactionStarted()) socket_->commitTransaction();
        streamed_ = guard_.handOver();
        bodyLeft_ = length;
        socket_->setReadBufferSize(kStreamReadBufferBytes);
        reading_ = connect(socket_, &QIODevice::readyRead, this, [this] { streamBody(socket_->readAll()); });
        streamBody(socket_->readAll().sliced(headEnd));
    }

    void streamBody(const QByteArray& bytes) {
        lastActivity_.start();
        const qint64 take = std::min<qint64>(bodyLeft_, bytes.size());
        bodyLeft_ -= take;
        const bool kept = streamed_.stream->take(QByteArrayView(bytes).first(take));
        if (kept && bodyLeft_ > 0) return;
        // The answer may take a while (the report is written out): nothing more is read meanwhile, and the
        // upload's hold lasts until it comes.
        stopReading();
        const BodyAllowance finished = std::exchange(streamed_, {});
        finished.stream->finish(
            [connection = QPointer<GuardedConnection>(this), finished](const StreamedBody::Answer& answer) {
                if (connection) connection->respond(answer.status, answer.json);
            });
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
    }

    // Answers and closes before the HTTP server sees more bytes.
    void respond(int status, const QByteArray& json) {
        stopReading();
        socket_->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size()) +
                       "\r\nConnection: close\r\n\r\n" + json);
        QTimer::singleShot(kAnswerLingerMs, this, [this] { socket_->disconnectFromHost(); });
        QTimer::singleShot(kAnswerDrainMs, this, [this] { socket_->abort(); });
    }

    QTcpSocket* socket_;
    QString address_;
    QPointer<ConnectionGate> gate_;
    RequestSizeGuard guard_;
    BodyAllowance streamed_;  // of the body streamed now, with its hold
    qint64 bodyLeft_ = 0;
    QTimer handshakeTimer_;
    QTimer idle_;
    QElapsedTimer lastActivity_;
    QMetaObject::Connection reading_;
    qint64 drained_ = 0;
    qint64 idleMs_ = 0;
    bool handshaking_ = false;
};

ConnectionGate::ConnectionGate(std::optional<QSslConfiguration> tls, ConnectionLimits limits,
                               RequestSizeGuard::Policy policy, QObject* parent)
    : QTcpServer(parent), tls_(std::move(tls)), limits_(limits), policy_(std::move(policy)) {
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
    if (open_.value(address) >= limits_.connectionsPerAddress ||
        (tls_ && handshaking_.value(address) >= limits_.handshakesPerAddress)) {
        socket->abort();
        delete socket;
        return;
    }
    auto* connection = new GuardedConnection(socket, address, this);
    if (tls_) {
        connection->startHandshake(*tls_, limits_.handshakeMs);
    } else {
        admit(socket, connection);
    }
}

void ConnectionGate::admit(QTcpSocket* socket, GuardedConnection* connection) {
    // The guard must see each read before the HTTP server's own handler does.
    connection->watch(limits_.idleMs);
    addPendingConnection(socket);
    if (socket->bytesAvailable() > 0) {
        QMetaObject::invokeMethod(
            socket, [socket] { emit socket->readyRead(); }, Qt::QueuedConnection);
    }
}

void ConnectionGate::decrement(QHash<QString, int>& counts, const QString& address) {
    if (--counts[address] <= 0) counts.remove(address);
}

}  // namespace DevService
