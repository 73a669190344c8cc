// The device health-check server: its datagram formats, and on a fake clock over loopback the connected and
// disconnected reports, time-outs, stop and start, and the bound on the devices it keeps.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QUdpSocket>
#include <chrono>

#include "Connection/UdpHealthCheckServer.h"
#include "FakeLinkClock.h"
#include "support/NetworkNamespaceFixture.h"
#include "support/SharedCoreApplication.h"

namespace {

using namespace std::chrono_literals;
using Packet = UdpHealthCheckServer::HealthCheckPacket;

TEST(UdpHealthCheckServerParse, JsonObjectsAndBareIdsGiveTheSourceAndTime) {
    // A fixed time of receipt makes the fallback visible: a packet without a usable time of its
    // own must carry exactly this value.
    const QDateTime received = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000);
    // 40 s before receipt is 1799999960000 ms, the number written in the JSON cases below.
    const QDateTime earlier = received.addSecs(-40);
    // 99 characters is the longest bare id accepted; the case with 100 gives no source.
    const QString id99(99, QLatin1Char('d'));
    const struct {
        const char* name;
        QByteArray data;
        QString source;
        // The datagram's own time counts only if it is neither 0 nor later than receipt:
        // 1800000600000 lies ten minutes ahead and is replaced by the time received.
        QDateTime time;
    } cases[] = {
        {"bare id trimmed", "  laptop-1\r\n", "laptop-1", received},
        {"bare id of 99", id99.toUtf8(), id99, received},
        {"bare id of 100", QByteArray(100, 'd'), "", {}},
        {"white space", " \n\t", "", {}},
        {"json", R"({"source_device_id":"a","target_device_id":"b","sequence":4,"timestamp":1799999960000})", "a",
         earlier},
        {"json, time as text", R"({"source_device_id":"a","timestamp":"1799999960000"})", "a", earlier},
        {"json without time", R"({"source_device_id":"a"})", "a", received},
        {"json with time 0", R"({"source_device_id":"a","timestamp":0})", "a", received},
        {"json with a time to come", R"({"source_device_id":"a","timestamp":1800000600000})", "a", received},
        {"json without source", R"({"target_device_id":"b","timestamp":1799999960000})", "", {}},
        {"json source not text", R"({"source_device_id":7})", "", {}},
        {"json array is bare text", "[1,2]", "[1,2]", received},
        {"broken json is bare text", "{\"source_device_id\":", "{\"source_device_id\":", received},
    };
    for (const auto& c : cases) {
        const Packet packet = UdpHealthCheckServer::parseHealthCheckPacket(c.data, QHostAddress::LocalHost, received);
        EXPECT_EQ(packet.sourceDeviceId, c.source) << c.name;
        // An empty source means that the datagram names no device, so its time is not compared.
        if (!c.source.isEmpty()) {
            EXPECT_EQ(packet.timestamp, c.time) << c.name;
        }
    }
}

// Server and sender live on the test's own thread, so nothing is read or reported unless the event
// loop is run, which send does. Signals are kept as text in events in the order they came, and
// received counts the health checks the server accepted.
class UdpHealthCheckServerTest : public ::testing::Test {
protected:
    UdpHealthCheckServerTest() {
        QObject::connect(&server, &UdpHealthCheckServer::deviceConnected,
                         [this](const QString& id) { events << "connected " + id; });
        QObject::connect(&server, &UdpHealthCheckServer::deviceDisconnected,
                         [this](const QString& id) { events << "disconnected " + id; });
        QObject::connect(&server, &UdpHealthCheckServer::healthCheckReceived,
                         [this](const QString&, QDateTime) { ++received; });
        // Binding gives the sender an address that a reply could come back to, which lets a test
        // show that the server sends none.
        sender.bind(QHostAddress::LocalHost, 0);
    }

    // Sends the datagrams and lets the server read them all.
    void send(const QList<QByteArray>& datagrams) {
        // The wait is for accepted checks, not datagrams sent. One that the server ignores never
        // raises the count and would hold this up for the full 3 s.
        const int before = received;
        for (const auto& datagram : datagrams)
            sender.writeDatagram(datagram, QHostAddress::LocalHost, server.localPort());
        QuillmereTest::waitUntil(
            [&] {
                QCoreApplication::processEvents();
                return received >= before + datagrams.size();
            },
            3s);
        QCoreApplication::processEvents();
    }

    // Empties the list as it hands it over, so each expectation covers only what happened since
    // the last call.
    QStringList takeEvents() {
        QStringList taken = events;
        events.clear();
        return taken;
    }

    // Members are built in the order declared, so the application exists before the server and the
    // socket and outlives them both.
    QuillmereTest::SharedCoreApplication application;
    std::shared_ptr<FakeLinkClock> clock = std::make_shared<FakeLinkClock>();
    // Before the server: its destruction reports the devices still connected.
    QStringList events;
    int received = 0;
    // Port 0 lets the system choose a free port, so the real one has to be read from localPort
    // after start. The clock must be declared earlier, since it is passed in here.
    UdpHealthCheckServer server{0, nullptr, clock};
    QUdpSocket sender;
};

TEST_F(UdpHealthCheckServerTest, ADeviceConnectsOnceAndTimesOutAfterThirtySilentSeconds) {
    ASSERT_TRUE(server.start());
    send({"device-a", "device-a"});
    EXPECT_EQ(takeEvents(), QStringList{"connected device-a"});
    EXPECT_EQ(server.healthCheckCount("device-a"), 2);
    EXPECT_EQ(server.lastHealthCheckTime("device-a").toMSecsSinceEpoch(), clock->nowMs());
    // At exactly 30 s of silence the device still counts as connected; 5 s later it has been
    // reported gone.
    clock->advance(30000);
    EXPECT_TRUE(takeEvents().isEmpty());
    clock->advance(5000);
    EXPECT_EQ(takeEvents(), QStringList{"disconnected device-a"});
    send({"device-a"});
    EXPECT_EQ(takeEvents(), QStringList{"connected device-a"});
    // The count carries on over the disconnection: two before it and one after make 3.
    EXPECT_EQ(server.healthCheckCount("device-a"), 3);
    EXPECT_FALSE(sender.hasPendingDatagrams()) << "the server answered";
}

TEST_F(UdpHealthCheckServerTest, TheTimeOutRunsFromTheTimeTheDatagramCarriesButNeverFromOneToCome) {
    ASSERT_TRUE(server.start());
    const qint64 now = clock->nowMs();
    // One device's time is already 40 s old, past the limit of 30 s; the other's is an hour ahead.
    send({QStringLiteral(R"({"source_device_id":"old","timestamp":%1})").arg(now - 40000).toUtf8(),
          QStringLiteral(R"({"source_device_id":"ahead","timestamp":%1})").arg(now + 3600000).toUtf8()});
    EXPECT_EQ(server.connectedDevices(), (QStringList{"ahead", "old"}));
    // The old device is still listed on arrival and drops out only when the clock moves on.
    clock->advance(5000);
    EXPECT_EQ(server.connectedDevices(), QStringList{"ahead"});
    // The time ahead was replaced by the time of receipt, so this device goes after 35 s of
    // silence and not after an hour.
    clock->advance(30000);
    EXPECT_TRUE(server.connectedDevices().isEmpty());
}

TEST_F(UdpHealthCheckServerTest, StopReportsEveryDeviceGoneAndAStartKeepsTheirCounts) {
    ASSERT_TRUE(server.start());
    send({"device-b", "device-a"});
    takeEvents();
    server.stop();
    EXPECT_FALSE(server.isRunning());
    // The devices were sent as b, a but are reported as a, b.
    EXPECT_EQ(takeEvents(), (QStringList{"disconnected device-a", "disconnected device-b"}));
    ASSERT_TRUE(server.start());
    // A restart begins with nobody connected, although the counts from before the stop remain.
    EXPECT_TRUE(server.connectedDevices().isEmpty());
    EXPECT_EQ(server.healthCheckCount("device-b"), 1);
    EXPECT_EQ(server.healthCheckCount("unknown"), 0);
    EXPECT_FALSE(server.lastHealthCheckTime("unknown").isValid());
}

TEST_F(UdpHealthCheckServerTest, APortInUseIsRefusedAndTheSamePortChangesNothing) {
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress::Any, 0));
    UdpHealthCheckServer blocked(holder.localPort(), nullptr, clock);
    EXPECT_FALSE(blocked.start());
    EXPECT_FALSE(blocked.isRunning());
    ASSERT_TRUE(server.start());
    const quint16 bound = server.localPort();
    // The server was built with port 0, so this is the port it already has. Comparing it with the
    // bound port instead would cause a needless rebind, probably to another port.
    server.setPort(0);
    EXPECT_EQ(server.localPort(), bound);
}

TEST_F(UdpHealthCheckServerTest, NewDevicesBeyondTheBoundAreIgnoredWhileKnownOnesStillCount) {
    ASSERT_TRUE(server.start());
    // Sent in batches because send waits for each to be read, which keeps the datagrams from
    // piling up in the socket's buffer. The ids never repeat: batch 1 holds 128 to 255.
    for (int batch = 0; batch < UdpHealthCheckServer::kMaxDevices / 128; ++batch) {
        QList<QByteArray> ids;
        for (int i = 0; i < 128; ++i) ids << QByteArray::number(batch * 128 + i);
        send(ids);
    }
    ASSERT_EQ(server.connectedDevices().size(), UdpHealthCheckServer::kMaxDevices);
    const int before = received;
    // Written directly, because send would wait in vain for an ignored datagram to be counted.
    sender.writeDatagram("one-too-many", QHostAddress::LocalHost, server.localPort());
    // Follows the surplus datagram from the same socket, so once this one is counted the other has
    // been read too. Device 0 is known from the first batch, hence a count of 2.
    send({"0"});
    EXPECT_EQ(received, before + 1);
    EXPECT_EQ(server.healthCheckCount("0"), 2);
    EXPECT_EQ(server.healthCheckCount("one-too-many"), 0);
}

}  // namespace
