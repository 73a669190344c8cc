// The DNS check's lookup through the system's resolver, as the program makes it: this test process moves into
// namespaces of its own, where /etc/resolv.conf names a small DNS responder of the test on its own loopback.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThreadPool>
#include <QUdpSocket>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "Connection/DnsCheckResolver.h"
#include "NetworkNamespaceFixture.h"
#include "ProcessIsolation.h"
#include "Utils/BlockingWork.h"
#include "support/SharedCoreApplication.h"

namespace {

// Answers every A query with the given response code (and one address when it is 0), or stays silent.
class DnsResponder {
public:
    std::optional<int> responseCode;

    bool listen() {
        if (!socket.bind(QHostAddress::LocalHost, 53)) return false;
        QObject::connect(&socket, &QUdpSocket::readyRead, [this] { answer(); });
        return true;
    }

private:
    void answer() {
        while (socket.hasPendingDatagrams()) {
            QHostAddress from;
            quint16 port = 0;
            QByteArray query(static_cast<int>(socket.pendingDatagramSize()), '\0');
            socket.readDatagram(query.data(), query.size(), &from, &port);
            if (!responseCode || query.size() < 17) continue;
            int end = 12;  // the question's name, then its type and class
            while (end < query.size() && query[end] != 0) end += 1 + static_cast<quint8>(query[end]);
            end += 5;
            if (end > query.size()) continue;
            const bool withAddress = *responseCode == 0;
            QByteArray reply = query.left(2);
            reply += char(0x81);
            reply += char(0x80 | *responseCode);
            reply += QByteArray::fromHex("0001");
            reply += QByteArray::fromHex(withAddress ? "0001" : "0000");
            reply += QByteArray::fromHex("00000000");
            reply += query.mid(12, end - 12);
            if (withAddress) reply += QByteArray::fromHex("c00c000100010000003c00040a000001");
            socket.writeDatagram(reply, from, port);
        }
    }

    QUdpSocket socket;
};

class DnsCheckResolverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { problem() = isolate(); }
    static std::string& problem() {
        static std::string why;
        return why;
    }
    // Own namespaces, loopback up, and a resolver configuration that names only the test's responder.
    static std::string isolate() {
        std::string why = QuillmereTest::isolateTunnelProcesses();
        if (!why.empty()) return why;
        if (std::system("ip link set lo up") != 0) return "loopback did not come up";
        // The isolation bound a resolver file of this process's own over the machine's: it is rewritten in place.
        QFile resolvConf(QString::fromLocal8Bit(qgetenv("QUILLMERE_RESOLV_CONF")));
        if (!resolvConf.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return "cannot write the private resolver file";
        const QByteArray content = "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n";
        if (resolvConf.write(content) != content.size() || !resolvConf.flush())
            return "cannot write the private resolver file";
        return {};
    }

    void SetUp() override {
        if (!problem().empty()) {
            if (QuillmereTest::underCi()) FAIL() << problem();
            GTEST_SKIP() << problem();
        }
        ASSERT_TRUE(responder.listen());
    }

    // Runs the event loop until the lookup finished or 15 s passed.
    std::optional<QString> waitFor(const std::optional<QString>& result) {
        QDeadlineTimer deadline(15000);
        while (!result && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return result;
    }

    QuillmereTest::SharedCoreApplication application;
    DnsResponder responder;
    SystemDnsCheckResolver resolver;
};

// The responder stays silent for a missing code: the resolver gives up after its own time-out (2 s here), which is
// what the check reports, not an invalid reply.
TEST_F(DnsCheckResolverTest, ResponseCodesAndASilentServerBecomeTheirResultWords) {
    const std::vector<std::pair<std::optional<int>, QString>> cases{
        {0, "answered"}, {3, "nxdomain"}, {2, "servfail"}, {5, "refused"}, {1, "error"}, {std::nullopt, "timeout"}};
    for (const auto& [code, word] : cases) {
        SCOPED_TRACE(word.toStdString());
        responder.responseCode = code;
        std::optional<QString> result;
        auto lookup = resolver.lookupA("pdc-0123456789abcdef.svc.quillmere.test",
                                       [&result](const QString& found) { result = found; });
        EXPECT_EQ(waitFor(result), word);
    }
}

// Tunnel starts, stops and statistics keep every thread of the pool for waits busy: the check's lookup still runs.
TEST_F(DnsCheckResolverTest, ALookupIsAnsweredWhileThePoolForWaitsIsBusy) {
    QThreadPool* shared = BlockingWork::pool();
    std::atomic<bool> release{false};
    for (int busy = 0; busy < shared->maxThreadCount(); ++busy)
        shared->start([&release] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    responder.responseCode = 0;
    std::optional<QString> result;
    auto lookup =
        resolver.lookupA("pdc-busy-pool.svc.quillmere.test", [&result](const QString& found) { result = found; });
    const std::optional<QString> answered = waitFor(result);
    release = true;
    shared->waitForDone();
    EXPECT_EQ(answered, "answered");
}

TEST_F(DnsCheckResolverTest, AbortedLookupFinishesWithErrorAndAnAbandonedOneNeverCalls) {
    std::optional<QString> result;
    auto lookup =
        resolver.lookupA("pdc-silent.svc.quillmere.test", [&result](const QString& found) { result = found; });
    lookup->abort();
    EXPECT_EQ(waitFor(result), "error");

    responder.responseCode = 0;
    std::optional<QString> abandoned;
    lookup =
        resolver.lookupA("pdc-abandoned.svc.quillmere.test", [&abandoned](const QString& found) { abandoned = found; });
    lookup.reset();
    QDeadlineTimer settle(3000);
    while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_FALSE(abandoned.has_value());
}

}  // namespace
