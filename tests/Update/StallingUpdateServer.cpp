/*
 * Answers each request on a loopback connection from inside the socket's readyRead handler and
 * then leaves the connection open, so the client is the one that has to give up. The port is
 * picked by the system in listen, so base is of use only after that.
 */
#include "StallingUpdateServer.h"

#include <QTcpSocket>

namespace {

QByteArray headers(qint64 length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
}

}  // namespace

StallingUpdateServer::StallingUpdateServer(QByteArray feed, QByteArray package)
    : feed_(std::move(feed)), package_(std::move(package)) {
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                const QByteArray request = socket->readAll();
                if (!request.contains("\r\n\r\n")) return;
                ++requests_;
                if (request.contains(".json")) {
                    if (!feed_.isEmpty()) socket->write(headers(feed_.size()) + feed_);
                } else if (!package_.isEmpty()) {
                    // The headers promise the full size even when half is sent: of 1001 bytes 500
                    // go out, and the client waits for the other 501.
                    socket->write(headers(package_.size()) +
                                  (wholePackage_ ? package_ : package_.left(package_.size() / 2)));
                }
            });
        }
    });
}

bool StallingUpdateServer::listen() { return server_.listen(QHostAddress::LocalHost); }

QString StallingUpdateServer::base() const { return QStringLiteral("http://127.0.0.1:%1/u").arg(server_.serverPort()); }
