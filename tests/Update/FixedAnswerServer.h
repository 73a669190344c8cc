#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

class QTcpServer;
class QTcpSocket;

// A loopback server that answers every request with the same bytes and then closes the connection: over plain
// http, or over TLS with a certificate and EC key (the lab's, which names 127.0.0.1).
class FixedAnswerServer {
public:
    explicit FixedAnswerServer(QByteArray answer);
    ~FixedAnswerServer();

    bool listen();
    bool listenTls(const QString& certificatePath, const QString& keyPath);
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    QString origin() const;
    int requests() const { return requests_; }

private:
    bool listenOn(std::unique_ptr<QTcpServer> server);
    void serve(QTcpSocket* socket);

    QByteArray answer_;
    std::unique_ptr<QTcpServer> server_;
    bool tls_ = false;
    int requests_ = 0;
};
