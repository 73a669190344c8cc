// The public address from an echo service on loopback: only an answer that is one IP address is taken.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include "WireGuard/PublicAddressFetcher.h"
#include "support/SharedCoreApplication.h"

namespace {

using WireGuard::PublicAddressFetcher;

// Answers every request with one fixed HTTP status and body.
class FixedAnswerServer {
public:
    FixedAnswerServer() {
        // Port 0 lets the system pick a free port, which is why url() asks the server for its port
        // once listening has begun.
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            // One signal may stand for more than one queued connection, so the queue is drained
            // until it returns null.
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // The blank line ends the request headers. Until it arrives nothing is
                    // written, and the handler waits for the next readyRead.
                    if (!socket->readAll().contains("\r\n\r\n")) return;
                    socket->write("HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/echo").arg(server.serverPort())); }

    QByteArray status = "200 OK";
    QByteArray body;

private:
    QTcpServer server;
};

class PublicAddressFetcherTest : public ::testing::Test {
protected:
    // The signals of one fetch, waited for until the reply is done.
    QStringList fetch(PublicAddressFetcher& fetcher, int fetches = 1) {
        QStringList seen;
        // The lambda holds a reference to the local list, so the connection has to be cut before
        // returning; the fetcher outlives this call and may signal again.
        auto connection = QObject::connect(&fetcher, &PublicAddressFetcher::publicIPUpdated,
                                           [&](const QString& ip) { seen << ip; });
        for (int i = 0; i < fetches; ++i) fetcher.fetchPublicIP();
        // The loop runs for the full 400 ms even when an answer comes early, so a second, unwanted
        // announcement would also land in the list.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 400) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QObject::disconnect(connection);
        return seen;
    }

    QuillmereTest::SharedCoreApplication application;
    FixedAnswerServer server;
};

TEST_F(PublicAddressFetcherTest, OnlyAnAnswerThatIsOneAddressIsAnnounced) {
    const struct {
        QByteArray status;
        QByteArray body;
        QStringList expected;
    } cases[] = {
        {"200 OK", "203.0.113.7\n", {"203.0.113.7"}},
        {"200 OK", "2001:db8::7", {"2001:db8::7"}},
        {"200 OK", " \n", {}},
        {"200 OK", "<html>Sign in to the hotspot</html>", {}},
        {"200 OK", "203.0.113.7 203.0.113.8", {}},
        {"200 OK", "203.0.113", {}},
        {"200 OK", QByteArray(300, '1'), {}},
        {"500 Internal Server Error", "203.0.113.7", {}},
    };
    // One fetcher serves all rows, so a rejected answer must also not bring back an address
    // accepted in an earlier row.
    PublicAddressFetcher fetcher(server.url());
    for (const auto& c : cases) {
        server.status = c.status;
        server.body = c.body;
        EXPECT_EQ(fetch(fetcher), c.expected) << c.body.left(40).toStdString();
    }
}

TEST_F(PublicAddressFetcherTest, TheNewestOfTwoFetchesAloneAnswersAndTheSameAnswerIsAnnouncedAgain) {
    server.body = "203.0.113.7\n";
    PublicAddressFetcher fetcher(server.url());
    // Both requests start before any event is processed, so they are outstanding together, yet
    // only one announcement may come out.
    EXPECT_EQ(fetch(fetcher, 2), QStringList{"203.0.113.7"});
    EXPECT_EQ(fetch(fetcher), QStringList{"203.0.113.7"});
}

}  // namespace
