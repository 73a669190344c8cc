// Time to a STUN answer through the program's client (its own socket, no helper) against a bare Binding exchange
// on a plain socket (the reference), both towards coturn on loopback in namespaces of this process's own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QUdpSocket>
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "../IsolatedNamespaces.h"
#include "Os/CommandRunner.h"
#include "WireGuard/NatTraversalManager.h"
#include "support/Median.h"

namespace {

constexpr int kRounds = 50;
constexpr quint16 kStunPort = 3478;

// The child inherits the namespaces entered before the fork, so it listens on this process's
// loopback. The caller owns the returned pid and has to end and reap it; a failed exec shows up
// only as exit status 127 and unanswered requests.
pid_t startCoturn() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("turnserver", "turnserver", "-n", "--no-cli", "--no-auth", "--stun-only", "--no-tls", "--no-dtls",
                 "-L", "127.0.0.1", "-p", "3478", "--log-file", "/dev/null", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child;
}

// One bare exchange; microseconds, or a negative value without an answer.
double bareExchange(quint16 localPort) {
    // The clock starts before the socket exists, so creating and binding it count towards the
    // time.
    QElapsedTimer clock;
    clock.start();
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::AnyIPv4, localPort)) return -1;
    const QByteArray request = WireGuard::NatTraversalManager::buildStunBindingRequest();
    socket.writeDatagram(request, QHostAddress::LocalHost, kStunPort);
    // Blocks for up to 2000 ms without an event loop. Any datagram that arrives counts as the
    // answer; its content is not checked.
    if (!socket.waitForReadyRead(2000)) return -1;
    QByteArray answer(static_cast<qsizetype>(socket.pendingDatagramSize()), '\0');
    socket.readDatagram(answer.data(), answer.size());
    return static_cast<double>(clock.nsecsElapsed()) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before coturn is forked and any socket is opened, since both belong to the
    // namespace current at that moment.
    if (const auto why = isolateInOwnNamespaces(); !why.empty()) {
        std::fprintf(stderr, "cannot isolate: %s\n", why.c_str());
        return 1;
    }
    Os::CommandRunner::run({"ip", "link", "set", "lo", "up"}, Os::CommandOptions{});
    QCoreApplication application(argc, argv);
    const pid_t coturn = startCoturn();
    // coturn answers once it listens.
    for (int i = 0; i < 100 && bareExchange(40000) < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    WireGuard::NatTraversalManager manager(nullptr, nullptr, {{"127.0.0.1", kStunPort}});
    std::vector<double> client;
    std::vector<double> bare;
    bool ok = true;
    for (int round = 0; round < kRounds && ok; ++round) {
        // Each round takes fresh local ports, round 3 using 41003 here and 42003 for the client,
        // so no exchange meets another's leftovers.
        const double reference = bareExchange(static_cast<quint16>(41000 + round));
        QElapsedTimer clock;
        clock.start();
        QString host;
        int port = 0;
        // A failed bare exchange skips the client's request and ends the loop; the values still
        // pushed below are never printed.
        ok = reference >= 0 && manager.performStunRequest(42000 + round, &host, &port);
        client.push_back(static_cast<double>(clock.nsecsElapsed()) / 1000.0);
        bare.push_back(reference);
    }
    ::kill(coturn, SIGTERM);
    ::waitpid(coturn, nullptr, 0);
    // Checked only after coturn is reaped, so a failed run leaves no child behind.
    if (!ok) {
        std::fprintf(stderr, "no STUN answer\n");
        return 1;
    }
    std::printf("STUN answer through the program's client: median %.0f us over %d requests\n", median(client), kRounds);
    std::printf("reference, a bare Binding exchange: median %.0f us\n", median(bare));
    // Divides the two medians rather than pairing rounds: 300 us against 200 us prints 1.50.
    std::printf("ratio client/bare: %.2f\n", median(client) / median(bare));
    return 0;
}
