// UDP throughput through one relay session against the same iperf3 traffic sent directly, same run.
// iperf3 speaks TCP and UDP on one port: the bench forwards its TCP control connection itself and
// lets the relay carry the UDP data. The iperf3 server's address is made known to the relay first
// (as a server's keep-alive would), so the client's first datagram already finds it.

#include <benchmark/benchmark.h>

#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include "DevServiceFixture.h"

using namespace DevServiceTest;

namespace {

// Where both devices' links come from: the relay learns its sides from that address only.
const QHostAddress kTarget(QStringLiteral("127.0.0.1"));
// Must stay the same as --relay-bind below: iperf3 is given one host and one port, so the
// forwarder's TCP and the relay's UDP have to share this address.
const QHostAddress kRelay(QStringLiteral("127.0.0.3"));
constexpr quint16 kIperfPort = 5201;

// Pipes every TCP connection it accepts to the iperf3 server.
class TcpForwarder : public QObject {
public:
    bool listen(quint16 port) {
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting connections, hence the loop.
            while (QTcpSocket* inbound = server_.nextPendingConnection()) {
                // The outbound socket is a child of the inbound one, which belongs to the server,
                // so both go when the forwarder does.
                auto* outbound = new QTcpSocket(inbound);
                outbound->connectToHost(kTarget, kIperfPort);
                // Bytes that arrive before the outbound connection is up wait in that socket's
                // write buffer.
                connect(inbound, &QTcpSocket::readyRead, outbound, [=] { outbound->write(inbound->readAll()); });
                connect(outbound, &QTcpSocket::readyRead, inbound, [=] { inbound->write(outbound->readAll()); });
                // Each side's close is passed to the other; disconnectFromHost first sends what is
                // still buffered.
                connect(inbound, &QTcpSocket::disconnected, outbound, &QTcpSocket::disconnectFromHost);
                connect(outbound, &QTcpSocket::disconnected, inbound, &QTcpSocket::disconnectFromHost);
            }
        });
        return server_.listen(kRelay, port);
    }

private:
    QTcpServer server_;
};

// Waits by running the event loop, because the forwarder lives in this thread: a blocking wait
// would stop the control connection and stall the relayed run. Missing or unreadable output gives
// an empty object, whose figures then read as 0.
QJsonObject iperfClient(const QString& host, quint16 port) {
    QProcess client;
    client.start("/usr/bin/iperf3",
                 {"-c", host, "-p", QString::number(port), "-u", "-b", "1G", "-l", "1400", "-t", "3", "--json"});
    (void)QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 20000);
    return QJsonDocument::fromJson(client.readAllStandardOutput()).object().value("end").toObject();
}

// Links two devices to a fresh service, has them agree on a connection and ask for a relay, then
// runs iperf3 first directly and then through the relay. The runs follow one another, so neither
// takes bandwidth from the other.
void BM_RelayAgainstDirect(benchmark::State& state) {
    for (auto _ : state) {
        ensureApplication();
        QTemporaryDir scratch;
        LabCertificates certificates(scratch.path());
        QString error;
        QDir(scratch.path()).mkpath("state");
        ServiceProcess service(scratch.path() + "/state", {"--relay-bind", "127.0.0.3", "--relay-host", "127.0.0.3",
                                                           "--relay-ports", "47500-47599", "--relay-private-sources"});
        if (!certificates.make(error) || !service.start(certificates, error)) {
            state.SkipWithError(error.toStdString().c_str());
            return;
        }
        HttpClient http;
        http.setBearerSource([&service] { return service.controlToken(); });
        const QString token =
            http.postJson(QStringLiteral("http://127.0.0.1:%1/control/tokens").arg(service.controlPort()),
                          {{"email", "relay-bench@lab.test"}})
                .json()
                .value("token")
                .toString();
        // Both devices use the same token and so belong to one account.
        ScriptedDevice server("bench-server", token, certificates.clientConfiguration());
        ScriptedDevice client("bench-client", token, certificates.clientConfiguration());
        server.open(service.httpsBase());
        client.open(service.httpsBase());
        server.send("VPN_DEVICE_MODE_UPDATE", modeUpdate("server", "server", testKey('S')));
        // The server's response below repeats this id, which ties it to the request.
        const QString requestId = newId();
        client.send("VPN_CONNECTION_REQUEST", {{"request_id", requestId},
                                               {"client_device_id", "bench-client"},
                                               {"server_device_id", "bench-server"},
                                               {"client_name", "c"},
                                               {"client_public_key", testKey('C')}});
        // The server answers only after the request has had its chance to arrive. The results of
        // this wait and the next are not used; it is the missing relay offer that ends the run
        // early.
        server.waitFor("VPN_CONNECTION_REQUEST");
        server.send("VPN_CONNECTION_RESPONSE", {{"request_id", requestId},
                                                {"client_device_id", "bench-client"},
                                                {"server_device_id", "bench-server"},
                                                {"accepted", true},
                                                {"client_public_key", testKey('C')},
                                                {"client_address", "10.8.0.2/32"}});
        client.waitFor("VPN_CONNECTION_RESPONSE");
        client.send(
            "VPN_PROXY_REQUEST",
            {{"request_id", newId()}, {"client_device_id", "bench-client"}, {"server_device_id", "bench-server"}});
        const auto offer = client.waitFor("VPN_PROXY_RESPONSE");
        if (!offer) {
            state.SkipWithError("no relay offer");
            return;
        }
        // The ports are used crosswise: the client side sends to server_port, while the server
        // side sends its priming datagram to client_port.
        const auto serverPort = static_cast<quint16>(offer->payload.toObject().value("server_port").toInt());
        const auto clientPort = static_cast<quint16>(offer->payload.toObject().value("client_port").toInt());
        {
            // The relay takes the server's address from the datagram's source, so this socket
            // binds the very address and port iperf3 will use. The block closes it again before
            // the iperf3 server needs that port.
            QUdpSocket prime;
            prime.bind(kTarget, kIperfPort);
            prime.writeDatagram("keepalive", kRelay, clientPort);
            // Gives the relay time to read the datagram before client traffic starts.
            QTest::qWait(100);
        }
        QProcess iperfServer;
        iperfServer.start("/usr/bin/iperf3", {"-s", "-B", kTarget.toString(), "-p", QString::number(kIperfPort)});
        // Nothing reports when iperf3 is listening, so this pause stands in for a signal.
        QTest::qWait(300);
        TcpForwarder forwarder;
        // TCP and UDP port numbers are separate, so this can listen on the same number the relay
        // already uses for UDP.
        if (!forwarder.listen(serverPort)) {
            state.SkipWithError("cannot forward the iperf3 control connection");
            return;
        }

        const QJsonObject direct = iperfClient(kTarget.toString(), kIperfPort);
        const QJsonObject relayed = iperfClient(kRelay.toString(), serverPort);
        iperfServer.kill();
        iperfServer.waitForFinished(3000);

        // Received rather than sent traffic is what counts, in units of 10^6 bits: 950000000 bits
        // per second becomes 950.
        const double directMbps = direct.value("sum_received").toObject().value("bits_per_second").toDouble() / 1e6;
        const double relayMbps = relayed.value("sum_received").toObject().value("bits_per_second").toDouble() / 1e6;
        state.counters["direct_Mbit_s"] = directMbps;
        state.counters["relay_Mbit_s"] = relayMbps;
        // With 800 direct and 600 relayed this gives 0.75. A direct run without a figure gives 0
        // instead of a division by zero.
        state.counters["relay_to_direct"] = directMbps > 0 ? relayMbps / directMbps : 0;
        state.counters["direct_loss_pct"] = direct.value("sum").toObject().value("lost_percent").toDouble();
        state.counters["relay_loss_pct"] = relayed.value("sum").toObject().value("lost_percent").toDouble();
    }
}
// One iteration, since each sets up a whole service and the counters are assigned, not summed: a
// later iteration would overwrite them.
BENCHMARK(BM_RelayAgainstDirect)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
