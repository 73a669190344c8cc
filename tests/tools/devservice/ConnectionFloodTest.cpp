// Half-open connections against the HTTPS listener: an outsider holding or dropping hundreds of them
// must not stop a normal client from signing in and linking, and one source address cannot keep more
// than its share of handshakes or keep any of them past the time limit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>

#include "DevServiceFixture.h"

using namespace DevServiceTest;

namespace {

// The outsider's address: another loopback address, so that a cap per address applies to it alone.
const char* const kAttackerAddress = "127.0.0.2";

// TCP connections that never start a handshake.
class HalfOpenFlood {
public:
    ~HalfOpenFlood() { drop(); }

    void hold(int count, quint16 port) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, kAttackerAddress, &local.sin_addr);
            sockaddr_in remote{};
            remote.sin_family = AF_INET;
            remote.sin_port = htons(port);
            ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(fd);
                continue;
            }
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
            fds_.push_back(fd);
        }
    }
    void drop() {
        for (const int fd : fds_) ::close(fd);
        fds_.clear();
    }
    int held() const { return static_cast<int>(fds_.size()); }

private:
    std::vector<int> fds_;
};

class DevServiceConnectionFloodTest : public DevServiceFixture {
protected:
    // Half-open connections stay until this limit: a service whose accepting they stopped would
    // answer only after it, however loaded the machine.
    static constexpr qint64 kHandshakeMs = 60000;
    QStringList serviceArguments() const override { return {"--handshake-ms", QString::number(kHandshakeMs)}; }

    // Signs in through the form and opens a link; the time both took, or -1 when either failed.
    qint64 signInAndLink(const QString& email) {
        QElapsedTimer clock;
        clock.start();
        const QString token = signIn(email, "correct horse battery");
        if (token.isEmpty()) return -1;
        auto device = link(newId(), token);
        if (!device->isOpen()) return -1;
        return clock.elapsed();
    }
};

TEST_F(DevServiceConnectionFloodTest, ClientsSignInAndLinkWhileHalfOpenConnectionsAreHeldAndDropped) {
    // Well before the held connections run out of time; how fast it is is the benchmark's business.
    ASSERT_GE(signInAndLink("unhindered@lab.test"), 0);
    const qint64 kWithinMs = kHandshakeMs / 2;
    HalfOpenFlood flood;
    flood.hold(500, service_->httpsPort());
    ASSERT_EQ(flood.held(), 500);
    QTest::qWait(200);  // the service has seen them all
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const qint64 took = signInAndLink("held@lab.test");
        EXPECT_GE(took, 0);
        EXPECT_LT(took, kWithinMs);
    }
    flood.drop();
    flood.hold(500, service_->httpsPort());
    flood.drop();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const qint64 took = signInAndLink("dropped@lab.test");
        EXPECT_GE(took, 0);
        EXPECT_LT(took, kWithinMs);
    }
}

class DevServiceHandshakeLimitTest : public DevServiceFixture {
protected:
    QStringList serviceArguments() const override {
        return {"--handshakes-per-address", QString::number(kPerAddress), "--handshake-ms", QString::number(kLimitMs)};
    }
    static constexpr int kPerAddress = 8;
    // Long enough that the surplus, closed at once, is closed well before it even on a loaded machine.
    static constexpr int kLimitMs = 6000;
};

TEST_F(DevServiceHandshakeLimitTest, OneAddressKeepsOnlyItsShareOfHandshakesAndNoneBeyondTheTimeLimit) {
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    int closedByService = 0;
    for (int i = 0; i < 3 * kPerAddress; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QObject::connect(socket.get(), &QTcpSocket::disconnected, [&] { ++closedByService; });
        socket->bind(QHostAddress(kAttackerAddress));
        socket->connectToHost(QHostAddress::LocalHost, service_->httpsPort());
        sockets.push_back(std::move(socket));
    }
    // The surplus is closed at once; the share stays until its handshakes run out of time.
    EXPECT_TRUE(QTest::qWaitFor([&] { return closedByService >= 2 * kPerAddress; }, kLimitMs / 2));
    QTest::qWait(100);
    EXPECT_EQ(closedByService, 2 * kPerAddress);
    EXPECT_TRUE(QTest::qWaitFor([&] { return closedByService == 3 * kPerAddress; }, kLimitMs * 3));
    // A client from another address was never held up.
    EXPECT_FALSE(signIn("other-address@lab.test", "correct horse battery").isEmpty());
}

}  // namespace
