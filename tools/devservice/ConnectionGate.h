#pragma once

#include <QHash>
#include <QSslConfiguration>
#include <QTcpServer>
#include <optional>

#include "RequestSizeGuard.h"

namespace DevService {

class GuardedConnection;

struct ConnectionLimits {
    int handshakesPerAddress = 16;
    int connectionsPerAddress = 256;
    int handshakeMs = 10000;
    int idleMs = 60000;  // an HTTP connection with no bytes in or out this long is closed; links have their own sweep
};

// The listening socket in front of a QHttpServer. It finishes the TLS handshake itself, under a time
// limit and a cap per source address, and hands over only connections that completed it, so
// half-open connections never hold up the queue of new ones. Each handed-over connection keeps a
// RequestSizeGuard that refuses an oversized body before the HTTP server buffers it.
class ConnectionGate : public QTcpServer {
    Q_OBJECT

public:
    ConnectionGate(std::optional<QSslConfiguration> tls, ConnectionLimits limits, RequestSizeGuard::Policy policy,
                   QObject* parent = nullptr);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    friend class GuardedConnection;

    void admit(QTcpSocket* socket, GuardedConnection* connection);
    static void decrement(QHash<QString, int>& counts, const QString& address);

    std::optional<QSslConfiguration> tls_;
    ConnectionLimits limits_;
    RequestSizeGuard::Policy policy_;
    QHash<QString, int> open_;         // per caller key (an IPv6 source by its /64)
    QHash<QString, int> handshaking_;  // per caller key
};

}  // namespace DevService
