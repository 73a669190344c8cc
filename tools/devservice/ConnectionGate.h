#pragma once

#include <QHash>
#include <QSslConfiguration>
#include <QTcpServer>
#include <limits>
#include <memory>
#include <optional>

#include "ConnectionShares.h"
#include "RequestSizeGuard.h"

namespace DevService {

class GuardedConnection;

struct ConnectionLimits {
    int handshakesPerAddress = 16;
    int connectionsPerAddress = 256;
    // An IPv4 /24 or IPv6 /56, at most an eighth of the whole; an IPv4 /16 or IPv6 /48 twice that, an IPv6 /32
    // four times.
    int connectionsPerNetwork = 512;
    int maxConnections = std::numeric_limits<int>::max();  // the whole service; main keeps it within the descriptors
    int handshakeMs = 10000;
    int idleMs = 60000;  // an HTTP connection with no bytes in or out this long is closed; links have their own sweep
    // A request's head and the body the HTTP server buffers arrive within this long of its first byte (a new
    // connection's first request, of its handshake's end); one header line at a time restarts nothing.
    int requestMs = 20000;
    // A streamed upload sends at least this much in every window (or the rest of its body) and ends by its deadline.
    qint64 uploadMinBytesPerSecond = 8192;
    int uploadRateWindowMs = 20000;
    int uploadDeadlineMs = 15 * 60 * 1000;
    // An upload is due at this rate: its time is a request's and its declared length's at this rate (within
    // the deadline), and one behind it may be cut when the uploads' budget is full.
    qint64 uploadDueBytesPerSecond = 512 * 1024;
};

// The listening socket in front of a QHttpServer. It finishes the TLS handshake itself, under a time
// limit and a cap per source address, and hands over only connections that completed it, so
// half-open connections never hold up the queue of new ones. Connections of all gates count against
// one cap of the service, each caller within its address's and network's share; one between two
// requests is closed when a new caller needs its room. Each handed-over connection keeps a
// RequestSizeGuard that refuses an oversized body before the HTTP server buffers it.
class ConnectionGate : public QTcpServer {
    Q_OBJECT

public:
    ConnectionGate(std::optional<QSslConfiguration> tls, ConnectionLimits limits, RequestSizeGuard::Policy policy,
                   std::shared_ptr<ConnectionShares> connections, QObject* parent = nullptr);

    // The open connections of the whole service, which all its gates share: the cap, the shares of an
    // address, a network and the places around it, and an eighth kept for networks that hold only a few.
    static std::shared_ptr<ConnectionShares> connectionShares(const ConnectionLimits& limits);
    static constexpr qint64 kFewConnectionsPerNetwork = 4;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    friend class GuardedConnection;

    void admit(QTcpSocket* socket, GuardedConnection* connection);
    static void decrement(QHash<QString, int>& counts, const QString& address);

    std::optional<QSslConfiguration> tls_;
    ConnectionLimits limits_;
    RequestSizeGuard::Policy policy_;
    std::shared_ptr<ConnectionShares> connections_;
    QHash<QString, int> handshaking_;  // per caller key (an IPv6 source by its /64)
};

}  // namespace DevService
