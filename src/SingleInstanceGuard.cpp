/*
 * Lets the first start of the program become the primary, which listens on a local socket, and
 * lets later starts hand it a message. The constructor probes for a primary and listens only when
 * none answers. A secondary keeps the probe's connection and sends its message over it as a
 * four-byte length followed by the body. The primary greets each connection with its process id,
 * collects the frame, disconnects and emits the message.
 */
#include "SingleInstanceGuard.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

#include "Utils/Logger.h"

namespace {

constexpr int kHeaderBytes = 4;
constexpr int kLockTimeoutMs = 1000;

}  // namespace

SingleInstanceGuard::SingleInstanceGuard(const QString& path, QObject* parent)
    : QObject(parent), socketPath(path.isEmpty() ? defaultSocketPath() : path) {
    // Two starts at the same moment must not both become the primary.
    QLockFile lock(socketPath + ".lock");
    lock.tryLock(kLockTimeoutMs);
    // The probe must come first: listen() removes the socket file, which would cut a running
    // primary off from later starts.
    if (findPrimary()) {
        secondary = true;
        return;
    }
    listen();
}

SingleInstanceGuard::~SingleInstanceGuard() = default;

QString SingleInstanceGuard::defaultSocketPath() {
    QString directory = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (directory.isEmpty()) directory = QDir::tempPath();
    // The user id keeps users apart in a shared temporary directory; for user 1000 the name ends
    // in -1000.sock.
    return directory + QStringLiteral("/quillmere-%1.sock").arg(::getuid());
}

bool SingleInstanceGuard::findPrimary() {
    primaryConnection = std::make_unique<QLocalSocket>();
    primaryConnection->connectToServer(socketPath);
    if (!primaryConnection->waitForConnected(kConnectTimeoutMs)) {
        primaryConnection.reset();
        return false;
    }
    // The primary greets every caller with its process id.
    while (!primaryConnection->canReadLine() && primaryConnection->waitForReadyRead(kConnectTimeoutMs)) {
    }
    // The wait may have ended without a greeting; the id is then 0, yet the primary still counts
    // as found.
    primaryProcessId = primaryConnection->readLine(32).trimmed().toLongLong();
    return true;
}

void SingleInstanceGuard::listen() {
    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left behind by a crashed run would make listen() fail.
    QLocalServer::removeServer(socketPath);
    if (!server->listen(socketPath)) {
        Logger::warning(
            QStringLiteral("SingleInstanceGuard: cannot listen on %1: %2").arg(socketPath, server->errorString()),
            QString(), 0);
        return;
    }
    connect(server, &QLocalServer::newConnection, this, &SingleInstanceGuard::acceptConnection);
}

void SingleInstanceGuard::acceptConnection() {
    while (QLocalSocket* connection = server->nextPendingConnection()) {
        connection->setParent(this);
        connection->write(QByteArray::number(QCoreApplication::applicationPid()) + '\n');
        const quint32 instanceId = nextInstanceId++;
        // A message may arrive in pieces, so the buffer is shared across the readyRead calls of
        // one connection.
        auto buffer = std::make_shared<QByteArray>();
        connect(connection, &QLocalSocket::readyRead, this, [this, connection, buffer, instanceId] {
            buffer->append(connection->readAll());
            if (buffer->size() < kHeaderBytes) return;
            QDataStream header(*buffer);
            quint32 length = 0;
            header >> length;
            // Checked before the body is awaited, so that an excessive length is not buffered.
            if (length > static_cast<quint32>(kMaxMessageBytes)) {
                Logger::warning(
                    QStringLiteral("SingleInstanceGuard: dropping an oversized message (%1 bytes)").arg(length),
                    QString(), 0);
                connection->abort();
                return;
            }
            // A 5-byte message is complete at 4 + 5 = 9 bytes.
            if (buffer->size() < kHeaderBytes + static_cast<qsizetype>(length)) return;
            const QByteArray message = buffer->mid(kHeaderBytes, length);
            connection->disconnectFromServer();
            emit receivedMessage(instanceId, message);
        });
        connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
    }
}

bool SingleInstanceGuard::sendMessage(const QByteArray& message, int timeoutMs) {
    // Without a primary there is no connection, and the size limit is the one the receiver
    // enforces.
    if (!primaryConnection || message.size() > kMaxMessageBytes) return false;
    QByteArray frame;
    QDataStream header(&frame, QIODevice::WriteOnly);
    header << static_cast<quint32>(message.size());
    frame.append(message);
    primaryConnection->write(frame);
    while (primaryConnection->bytesToWrite() > 0) {
        // The timeout applies to each wait, not to the whole message. Success means the bytes were
        // written, not that the primary has handled them.
        if (!primaryConnection->waitForBytesWritten(timeoutMs)) return false;
    }
    return true;
}
