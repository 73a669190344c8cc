#include "ConnectionGate.h"

#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>

#include "AddressKeys.h"

namespace DevService {
namespace {

// After a refusal the connection lingers, dropping what still arrives, so that closing with unread
// bytes (a reset) does not wipe the answer before the client read it; then it closes, and is cut.
constexpr int kRefusalLingerMs = 1000;
constexpr int kRefusalDrainMs = 5000;
// A sender that keeps pushing after the refusal would have every byte decrypted on the event loop.
constexpr qint64 kMaxDrainBytes = 1024 * 1024;

QByteArray reasonPhrase(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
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
        connect(&idle_, &QTimer::timeout, this, [this] {
            // A socket the HTTP server handed to its WebSocket server (after the 101) lost every
            // connection of its signals, ours too; the link's own sweep holds from then on.
            if (reading_) socket_->disconnectFromHost();
        });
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
        idle_.start(idleMs_);
        reading_ = connect(socket_, &QIODevice::readyRead, this, [this] { onReadyRead(); });
    }

private:
    void endUnadmitted() {
        socket_->abort();
        socket_->deleteLater();
    }

    void onReadyRead() {
        idle_.start(idleMs_);
        const auto verdict = guard_.feed(socket_->peek(socket_->bytesAvailable()));
        if (verdict.kind == RequestSizeGuard::Verdict::Kind::Refused) {
            refuse(verdict.status, verdict.reason);
        }
    }

    // Answers and closes before the HTTP server sees the bytes; whatever else arrives is dropped.
    void refuse(int status, const QByteArray& reason) {
        QObject::disconnect(socket_, &QIODevice::readyRead, nullptr, nullptr);
        if (socket_->isTransactionStarted()) socket_->commitTransaction();
        socket_->readAll();
        connect(socket_, &QIODevice::readyRead, this, [this] {
            drained_ += socket_->readAll().size();
            if (drained_ > kMaxDrainBytes) socket_->abort();
        });
        const QByteArray body =
            QJsonDocument(QJsonObject{{"error", QString::fromLatin1(reason)}}).toJson(QJsonDocument::Compact);
        socket_->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body);
        idle_.stop();
        QTimer::singleShot(kRefusalLingerMs, this, [this] { socket_->disconnectFromHost(); });
        QTimer::singleShot(kRefusalDrainMs, this, [this] { socket_->abort(); });
    }

    QTcpSocket* socket_;
    QString address_;
    QPointer<ConnectionGate> gate_;
    RequestSizeGuard guard_;
    QTimer handshakeTimer_;
    QTimer idle_;
    QMetaObject::Connection reading_;
    qint64 drained_ = 0;
    int idleMs_ = 0;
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
