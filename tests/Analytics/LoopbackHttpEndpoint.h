/*
 * Serves HTTP/1.1 inside the test process on a port the system picks. Bytes gather per socket
 * until a whole request is there; it is then recorded and either answered at once or put on the
 * held list with its socket. Each answer closes its connection, so a socket carries one request.
 * The work runs in the event loop of the creating thread, so a test must keep that loop turning
 * while it waits.
 */
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <functional>
#include <utility>

// A small HTTP endpoint on loopback that records each request and answers with the next status the test
// queued (200 with the body "1" once the queue is empty), or, once told to hold them, only when and in the
// order the test answers them.
class LoopbackHttpEndpoint : public QObject {
public:
    struct Request {
        QByteArray method;
        QByteArray target;
        QMap<QByteArray, QByteArray> headers;
        QByteArray body;
    };

    LoopbackHttpEndpoint() {
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }
    void queueStatuses(const QList<int>& statuses) { pending += statuses; }
    void setAnswerBody(const QByteArray& body) { answerBody = body; }
    void holdAnswers(bool hold = true) { holding = hold; }
    qsizetype heldCount() const { return held.size(); }
    // Answers the held requests that match with the status, in the order they came.
    void answerHeld(const std::function<bool(const Request&)>& matches, int status) {
        // The index moves on only past an entry that stays, because removeAt shifts the next one
        // into its place: with three matches, index 0 is removed three times.
        for (qsizetype i = 0; i < held.size();) {
            if (!matches(held[i].second)) {
                ++i;
                continue;
            }
            // The QPointer is null once the client has dropped the connection and the socket was
            // deleted; such an entry leaves the list without an answer.
            if (held[i].first) answer(held[i].first, status);
            held.removeAt(i);
        }
    }

    QList<Request> requests;

private:
    void read(QTcpSocket* socket) {
        QByteArray& buffer = buffers[socket];
        buffer += socket->readAll();
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        // A request may arrive in pieces. Until the blank line and then the full body are there,
        // this returns and the next readyRead carries on with the same buffer.
        if (headerEnd < 0) return;
        Request request;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> first = lines.first().trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        const qsizetype length = request.headers.value("content-length").toLongLong();
        // The 4 counts the CR LF CR LF after the headers: a header end at 100 and a length of 20
        // need 124 bytes.
        if (buffer.size() < headerEnd + 4 + length) return;
        request.body = buffer.mid(headerEnd + 4, length);
        // Ends the life of the buffer reference; the body was copied out above.
        buffers.remove(socket);
        requests.append(request);
        if (holding) {
            held.append({socket, request});
            return;
        }
        answer(socket, pending.isEmpty() ? 200 : pending.takeFirst());
    }

    void answer(QTcpSocket* socket, int status) {
        const QByteArray body = status == 200 ? answerBody : QByteArray("error");
        socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    QTcpServer server;
    QList<int> pending;
    QByteArray answerBody = "1";
    QMap<QTcpSocket*, QByteArray> buffers;
    bool holding = false;
    QList<std::pair<QPointer<QTcpSocket>, Request>> held;
};
