// The program's own STUN client in the NAT lab, against coturn behind the lab's routers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QUdpSocket>

#include "ScriptedWrapper.h"
#include "WireGuard/NatTraversalManager.h"
#include "support/NatLabFixture.h"
#include "support/SharedCoreApplication.h"

namespace {

using QuillmereTest::NatKind;
using WireGuard::MappingBehavior;
using WireGuard::NatTraversalManager;
using A = QuillmereTest::NatLabAddresses;

// Both the port the client sends from and the outside port the tests expect, which holds as long
// as the router keeps the source port.
constexpr int kLocalPort = 51820;

// The tests create their sockets inside a lab namespace, because a socket belongs to the network
// namespace it was opened in. What the manager finds there is carried out through captured
// references and checked afterwards.
class NatTraversalManagerLabTest : public QuillmereTest::NatLabFixture<> {
protected:
    // The mapping each of the two server addresses sees for the same local port.
    std::vector<std::string> answersFromBothAddresses(const NatLab& lab) {
        std::vector<std::string> answers;
        runInNamespace(lab.client, [&] {
            // The server list can stay empty, because queryStunServer is told its server directly;
            // only performStunRequest walks the list.
            NatTraversalManager manager(nullptr, nullptr, {});
            for (const char* server : {A::kStunPrimary, A::kStunAlternate}) {
                QString host;
                int port = 0;
                // Both queries leave from the same local port, so a difference between the two
                // answers comes from the router's mapping and not from the client.
                const bool ok = manager.queryStunServer(server, A::kStunPort, kLocalPort, &host, &port, 3000);
                // A failed query still adds an entry, an empty one, so that each position keeps
                // matching its server.
                answers.push_back(ok ? QStringLiteral("%1:%2").arg(host).arg(port).toStdString() : std::string());
            }
        });
        return answers;
    }

    // As a fixture member it outlives the managers and sockets that the test bodies create as
    // locals.
    QuillmereTest::SharedCoreApplication application;
};

TEST_F(NatTraversalManagerLabTest, StunResultIsTheRoutersOutsideAddressAndPort) {
    const auto lab = buildNatLab(NatKind::EndpointIndependentMappingPortDependentFiltering);
    startStunServer(lab);
    QString host;
    int port = 0;
    bool ok = false;
    runInNamespace(lab.client, [&] {
        NatTraversalManager manager(nullptr, nullptr, {{A::kStunPrimary, A::kStunPort}});
        ok = manager.performStunRequest(kLocalPort, &host, &port);
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(host.toStdString(), A::kRouterWan);
    // The masquerade keeps a free source port, so the mapping shows the local one.
    EXPECT_EQ(port, kLocalPort);
}

// The helper claims success but names no address. The manager has to take that as no answer and
// ask from its own socket, in whatever time the slow call has left.
TEST_F(NatTraversalManagerLabTest, AfterASlowHelperWithoutAnAddressTheOwnSocketStillGetsTheMapping) {
    const auto lab = buildNatLab(NatKind::EndpointIndependentMappingPortDependentFiltering);
    startStunServer(lab);
    QuillmereTest::ScriptedWrapper slowHelper;
    slowHelper.stun = [](int, const std::string&, int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        return WireGuard::StunResult{true, ""};
    };
    QString host;
    int port = 0;
    bool ok = false;
    runInNamespace(lab.client, [&] {
        NatTraversalManager manager(&slowHelper, nullptr, {{A::kStunPrimary, A::kStunPort}});
        ok = manager.performStunRequest(kLocalPort, &host, &port);
    });
    ASSERT_TRUE(ok);
    // The list has one server, and the helper is asked once for it, not again after its empty
    // answer.
    EXPECT_EQ(slowHelper.stunCalls, 1);
    EXPECT_EQ(host.toStdString(), A::kRouterWan);
    EXPECT_EQ(port, kLocalPort);
}

// A server that resolves but stays silent is a different failure from a name that cannot be looked
// up, so one resolvable entry in the list is enough to suppress the report.
TEST_F(NatTraversalManagerLabTest, OnlyAWalkInWhichNoServerResolvedIsReported) {
    // A host with loopback alone: no name server can be reached.
    const std::string isolated = addNamespace();
    const struct {
        std::vector<WireGuard::StunServer> servers;
        std::size_t reports;
    } cases[] = {
        {{{"stun1.quillmere.invalid", 19302}, {"stun2.quillmere.invalid", 3478}}, 1},
        // The second one resolves (an address) but does not answer.
        {{{"stun1.quillmere.invalid", 19302}, {"127.0.0.1", 3478}}, 0},
    };
    for (const auto& c : cases) {
        std::vector<QMap<QString, QString>> reports;
        runInNamespace(isolated, [&] {
            NatTraversalManager manager(nullptr, nullptr, c.servers);
            // The reporter has to be in place before the walk starts. It writes to a vector of
            // this loop pass, which outlives the manager declared inside the lambda.
            manager.setErrorReporter(
                [&](CriticalErrorType type, const QString&, const QMap<QString, QString>& context) {
                    EXPECT_EQ(type, STUN_SERVER_RESOLUTION_FAILED);
                    reports.push_back(context);
                });
            QString host;
            int port = 0;
            // The walk runs on a pool thread: the mode it reports is the one its caller read on the GUI thread.
            manager.performStunRequest(kLocalPort, &host, &port, "client");
        });
        // A fatal check, since reports[0] is read below.
        ASSERT_EQ(reports.size(), c.reports) << c.servers[1].host.toStdString();
        if (c.reports == 1) {
            // The one report covers the whole walk: it counts both candidates, names the last
            // server tried and repeats the mode that was passed to performStunRequest.
            EXPECT_EQ(reports[0].value("candidates_tried"), "2");
            EXPECT_EQ(reports[0].value("stun_server"), "stun2.quillmere.invalid");
            EXPECT_EQ(reports[0].value("operation_mode"), "client");
        }
    }
}

// Two servers that see the same outside port mean a mapping independent of the endpoint; two
// different ports mean a symmetric one.
TEST_F(NatTraversalManagerLabTest, TwoServersClassifyTheMappingBehaviour) {
    const struct {
        NatKind kind;
        MappingBehavior expected;
    } cases[] = {{NatKind::EndpointIndependentMappingPortDependentFiltering, MappingBehavior::EndpointIndependent},
                 {NatKind::Symmetric, MappingBehavior::Symmetric}};
    for (const auto& c : cases) {
        const auto lab = buildNatLab(c.kind);
        startStunServer(lab);
        const auto answers = answersFromBothAddresses(lab);
        ASSERT_EQ(answers.size(), 2u);
        // An empty answer would make the classification below meaningless, so the test stops here
        // and names the router kind.
        ASSERT_FALSE(answers[0].empty()) << QuillmereTest::natKindName(c.kind);
        ASSERT_FALSE(answers[1].empty()) << QuillmereTest::natKindName(c.kind);
        const auto mapping = NatTraversalManager::classifyServerMapping(answers, {}, kLocalPort, 0);
        EXPECT_EQ(mapping.behavior, c.expected)
            << QuillmereTest::natKindName(c.kind) << " " << answers[0] << " " << answers[1];
        // This holds for the symmetric router too: its mappings differ in the port, while the
        // outside address stays the same.
        EXPECT_EQ(mapping.host, A::kRouterWan);
    }
}

// Each of the two forged answers breaks one rule only, so accepting either would show which check
// is missing. Without a NAT no router can filter the second one out before the client sees it.
TEST_F(NatTraversalManagerLabTest, DatagramsThatAreNotTheServersAnswerAreIgnored) {
    const auto lab = buildNatLab(NatKind::None);
    // No STUN server: a forger on the server's own address answers with the wrong id, and from another port.
    bool ok = true;
    std::string forgerError;
    // The forger needs its own thread because queryStunServer blocks the calling one until its
    // wait is over.
    std::thread forger([&] {
        runInNamespace(lab.internet, [&] {
            QUdpSocket socket;
            if (!socket.bind(QHostAddress(QString(A::kStunPrimary)), A::kStunPort)) {
                forgerError = socket.errorString().toStdString();
                return;
            }
            // The limit lets the thread end, and the join below return, even if no request
            // arrives.
            if (!socket.waitForReadyRead(3000)) return;
            QHostAddress sender;
            quint16 senderPort = 0;
            // Twenty bytes are a STUN header, whose last twelve hold the transaction id that the
            // second forgery copies.
            QByteArray request(20, '\0');
            socket.readDatagram(request.data(), request.size(), &sender, &senderPort);
            // A success response with a well-formed mapped address, but another transaction id.
            QByteArray answer = QByteArray::fromHex("010100082112a442") + QByteArray(12, '\x5a') +
                                QByteArray::fromHex("0001000800010d0dc0000201");
            // The first forgery comes from the right address and port, so only the transaction id
            // gives it away.
            socket.writeDatagram(answer, sender, senderPort);
            QUdpSocket otherPort;
            // Port 0 lets the system pick a free port, which differs from the STUN port still held
            // by the first socket.
            otherPort.bind(QHostAddress(QString(A::kStunPrimary)), 0);
            // Bytes 8 to 19 now carry the client's own id, which leaves the source port as the
            // only thing wrong.
            answer.replace(8, 12, request.mid(8, 12));
            otherPort.writeDatagram(answer, sender, senderPort);
            otherPort.waitForBytesWritten(100);
        });
    });
    runInNamespace(lab.client, [&] {
        NatTraversalManager manager(nullptr, nullptr, {});
        QString host;
        int port = 0;
        ok = manager.queryStunServer(A::kStunPrimary, A::kStunPort, kLocalPort, &host, &port, 1500);
    });
    // Joining first makes forgerError readable without a race; a std::thread destroyed while still
    // joinable would end the program.
    forger.join();
    EXPECT_EQ(forgerError, "");
    EXPECT_FALSE(ok);
}

TEST_F(NatTraversalManagerLabTest, KeepAliveLeavesEveryFiveSecondsThroughTheRouter) {
    const auto lab = buildNatLab(NatKind::EndpointIndependentMappingPortDependentFiltering);
    QUdpSocket receiver;
    // The socket is opened in the router's outside network but lives on the test's thread, whose
    // event loop serves it below. It stays in that namespace after the call returns.
    onThisThreadIn(lab.internet, [&] { ASSERT_TRUE(receiver.bind(QHostAddress(QString(A::kStunPrimary)), 9999)); });
    // No fake clock is handed over, so this test has to wait in real time.
    NatTraversalManager manager(nullptr, nullptr, {});
    bool started = false;
    onThisThreadIn(lab.client, [&] { started = manager.startUdpKeepAlive(kLocalPort, A::kStunPrimary, 9999, [] {}); });
    ASSERT_TRUE(started);
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> arrivals;
    QHostAddress sender;
    quint16 senderPort = 0;
    QByteArray datagram;
    // The timer is a coarse one: Qt lets it fire up to 5% early or late.
    while (clock.elapsed() < 7000) {
        // The keep-alive timer needs a running event loop; the 20 ms limit returns control often
        // enough to note arrival times closely.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        while (receiver.hasPendingDatagrams()) {
            datagram.resize(static_cast<qsizetype>(receiver.pendingDatagramSize()));
            receiver.readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
            arrivals.push_back(clock.elapsed());
        }
    }
    manager.stopUdpKeepAlive();
    // With a 5 s interval and 5% play the first datagram is due at 4750 to 5250 ms and the second
    // not before 9500, so a 7 s window holds exactly one. It also shows that nothing is sent at
    // the start.
    ASSERT_EQ(arrivals.size(), 1u);
    // The stopwatch starts slightly after the timer, so the bound lies 50 ms below the earliest
    // firing.
    EXPECT_GE(arrivals[0], 4700);
    EXPECT_EQ(datagram, QByteArray("QUILLMERE_NAT_KEEPALIVE"));
    EXPECT_EQ(sender.toString().toStdString(), A::kRouterWan);
    EXPECT_EQ(senderPort, kLocalPort);
}

}  // namespace
