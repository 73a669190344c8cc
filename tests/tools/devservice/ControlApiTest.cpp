// The test-control API answers only callers that read its token from the state directory, name the
// listener itself as Host and send JSON: a page in a browser on the same machine can do none of it.

#include <sys/stat.h>

#include <QTcpSocket>
#include <QTest>

#include "DevServiceFixture.h"

using namespace DevServiceTest;

namespace {

class DevServiceControlApiTest : public DevServiceFixture {
protected:
    // The status of one request written byte for byte, so that every header is the test's own.
    int status(const QByteArray& request) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, service_->controlPort());
        if (!socket.waitForConnected(3000)) return -1;
        socket.write(request);
        QByteArray answer;
        (void)QTest::qWaitFor(
            [&] {
                answer += socket.readAll();
                return answer.contains("\r\n") || socket.state() != QAbstractSocket::ConnectedState;
            },
            5000);
        return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
    }
};

TEST_F(DevServiceControlApiTest, AnswersOnlyTheHolderOfItsTokenOnItsOwnHost) {
    const QString tokenPath = scratch_.filePath("state/control-token");
    struct stat info {};
    ASSERT_EQ(::stat(tokenPath.toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const QByteArray token = service_->controlToken();
    ASSERT_GE(token.size(), 32);

    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(service_->controlPort()) + "\r\n";
    const QByteArray bearer = "Authorization: Bearer " + token + "\r\n";
    const QByteArray body = R"({"email":"cross-site@lab.test"})";
    auto post = [&](const QByteArray& headers) {
        return "POST /control/tokens HTTP/1.1\r\n" + headers + "Content-Length: " + QByteArray::number(body.size()) +
               "\r\n\r\n" + body;
    };
    struct Case {
        const char* name;
        QByteArray request;
        int status;
    };
    const std::vector<Case> cases = {
        {"a read without the token", "GET /control/links HTTP/1.1\r\n" + host + "\r\n", 403},
        {"a read with another token",
         "GET /control/links HTTP/1.1\r\n" + host + "Authorization: Bearer " + QByteArray(token.size(), 'A') +
             "\r\n\r\n",
         403},
        {"a read naming another host", "GET /control/links HTTP/1.1\r\nHost: quillmere.example\r\n" + bearer + "\r\n",
         403},
        {"a form post as a page could send it", post(host + bearer + "Content-Type: text/plain\r\n"), 403},
        {"a post without the token", post(host + "Content-Type: application/json\r\n"), 403},
        {"the token holder's read", "GET /control/links HTTP/1.1\r\n" + host + bearer + "\r\n", 200},
        {"the token holder's post", post(host + bearer + "Content-Type: application/json\r\n"), 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status(c.request), c.status);
    }
}

}  // namespace
