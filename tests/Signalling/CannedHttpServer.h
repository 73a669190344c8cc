#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpServer>
#include <functional>

// An HTTP server on loopback that answers every request with one canned reply and keeps the request bodies.
class CannedHttpServer : public QObject {
public:
    CannedHttpServer();
    quint16 port() const { return server.serverPort(); }
    void answer(int status, const QByteArray& contentType, const QByteArray& body);
    const QList<QByteArray>& requests() const { return received; }
    // Runs once a whole request is in, before it is answered: what happens while the caller waits.
    void beforeAnswering(std::function<void()> step) { meanwhile = std::move(step); }

private:
    void serve(QTcpSocket* socket);

    QTcpServer server;
    QByteArray reply;
    QList<QByteArray> received;
    std::function<void()> meanwhile;
};
