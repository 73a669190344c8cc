/*
 * Collects each socket's bytes until headers and body are complete, records the body, runs the
 * optional step, sends the canned reply and closes the connection. Everything hangs on signals, so
 * the owning thread must run an event loop.
 */
#include "CannedHttpServer.h"

#include <QTcpSocket>

CannedHttpServer::CannedHttpServer() {
    server.listen(QHostAddress::LocalHost);
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    answer(200, "application/json", "{}");
}

void CannedHttpServer::answer(int status, const QByteArray& contentType, const QByteArray& body) {
    reply = "HTTP/1.1 " + QByteArray::number(status) + " Canned\r\nContent-Type: " + contentType +
            "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void CannedHttpServer::serve(QTcpSocket* socket) {
    // A request may arrive in pieces, so the bytes so far are kept on the socket between calls.
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    socket->setProperty("request", request);
    const qsizetype headerEnd = request.indexOf("\r\n\r\n");
    if (headerEnd < 0) return;
    qsizetype length = 0;
    for (const QByteArray& line : request.left(headerEnd).split('\n'))
        if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
    if (request.size() < headerEnd + 4 + length) return;
    received.append(request.mid(headerEnd + 4, length));
    // The reply is read after this step, so the step may still change it with answer().
    if (meanwhile) meanwhile();
    socket->write(reply);
    socket->disconnectFromHost();
}
