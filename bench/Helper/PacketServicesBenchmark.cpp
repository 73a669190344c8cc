// The helper's packet services, each against a reference measured in the same run:
// - NAT_TYPE_CHECK of the real helper behind each NAT kind of the NAT lab, against Debian's
//   turnutils_natdiscovery -m -f from the same namespace (counter "ratio_to_natdiscovery").
// - The health-check responder's echo rate, probes per second seen by an outside sender waiting for each
//   echo, against a bare echo loop on the same kind of socket (counter "ratio_to_bare_echo").
// Runs as root for the lab; run it pinned to one core (taskset -c 0) for the echo rate.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Helper/IPCListener/Win/PacketServices/UdpProbeListener.h"
#include "HelperTunnelFixture.h"
#include "NatLabFixture.h"
#include "Os/UdpSocket.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NatCheckLab : public QuillmereTest::NatLabFixture<QuillmereTest::HelperTunnelFixture> {
public:
    void TestBody() override {}

    // Empty when the lab stands, else why not.
    std::string open(QuillmereTest::NatKind kind) {
        if (::geteuid() != 0) return "needs root for network namespaces";
        SetUp();
        if (scratchDirectory().empty()) return "network namespaces are not available";
        lab = buildNatLab(kind);
        startStunServer(lab);
        helper = startHelper(lab.client, {"--stun-servers", stunServerOption()});
        return {};
    }
    void close() { TearDown(); }

    double askSeconds(const std::string& request, std::string& reply) {
        const auto began = Clock::now();
        reply = ask(helper, request);
        return std::chrono::duration<double>(Clock::now() - began).count();
    }
    double natdiscoverySeconds() {
        const auto began = Clock::now();
        run(lab.client, {"turnutils_natdiscovery", "-m", "-f", A::kStunPrimary});
        return std::chrono::duration<double>(Clock::now() - began).count();
    }

    NatLab lab;
    Helper helper;
};

void BM_NatTypeCheck(benchmark::State& state) {
    NatCheckLab lab;
    const auto kind = static_cast<QuillmereTest::NatKind>(state.range(0));
    state.SetLabel(QuillmereTest::natKindName(kind));
    if (const std::string problem = lab.open(kind); !problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    double helperTotal = 0;
    double referenceTotal = 0;
    for (auto _ : state) {
        std::string reply;
        const double seconds = lab.askSeconds("NAT_TYPE_CHECK 0", reply);
        state.SetIterationTime(seconds);
        helperTotal += seconds;
        state.PauseTiming();
        referenceTotal += lab.natdiscoverySeconds();
        state.ResumeTiming();
        if (reply.rfind("NAT_TYPE BEHAVIOR_", 0) != 0) state.SkipWithError(reply.c_str());
    }
    state.counters["natdiscovery_ms"] = 1000 * referenceTotal / static_cast<double>(state.iterations());
    state.counters["ratio_to_natdiscovery"] = helperTotal / referenceTotal;
    lab.close();
}
BENCHMARK(BM_NatTypeCheck)
    ->Arg(static_cast<int>(QuillmereTest::NatKind::None))
    ->Arg(static_cast<int>(QuillmereTest::NatKind::EndpointIndependentMappingPortDependentFiltering))
    ->Arg(static_cast<int>(QuillmereTest::NatKind::Symmetric))
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

constexpr int kEchoRounds = 20000;
const std::string kProbe = "HEALTH_CHECK_0123456789abcdef";

std::uint16_t portOf(const Os::UdpSocket& socket) {
    const std::string local = socket.localAddress();
    return static_cast<std::uint16_t>(std::stoi(local.substr(local.find(':') + 1)));
}

// Probes per second from a sender that waits for each echo.
double echoRate(std::uint16_t port) {
    Os::UdpSocket sender;
    sender.open();
    sender.bind("127.0.0.1", 0);
    sender.setReceiveTimeout(1s);
    char echo[2048];
    // Until the responder answers.
    for (int i = 0; i < 100; ++i) {
        sender.sendTo(kProbe.data(), kProbe.size(), "127.0.0.1", port);
        if (sender.receiveFrom(echo, sizeof echo).status == Os::UdpSocket::Received::Status::Ok) break;
    }
    const auto began = Clock::now();
    for (int i = 0; i < kEchoRounds; ++i) {
        sender.sendTo(kProbe.data(), kProbe.size(), "127.0.0.1", port);
        if (sender.receiveFrom(echo, sizeof echo).status != Os::UdpSocket::Received::Status::Ok) return 0;
    }
    return kEchoRounds / std::chrono::duration<double>(Clock::now() - began).count();
}

double bareEchoRate() {
    Os::UdpSocket responder;
    responder.open();
    responder.bind("127.0.0.1", 0);
    responder.setReceiveTimeout(200ms);
    std::atomic<bool> running{true};
    std::thread loop([&] {
        char buffer[2048];
        while (running) {
            const auto received = responder.receiveFrom(buffer, sizeof buffer);
            if (received.status == Os::UdpSocket::Received::Status::Ok) {
                responder.sendTo(buffer, received.size, received.senderAddress, received.senderPort);
            }
        }
    });
    const double rate = echoRate(portOf(responder));
    running = false;
    loop.join();
    return rate;
}

void BM_ResponderEchoRate(benchmark::State& state) {
    Os::UdpSocket free;
    free.open();
    free.bind("127.0.0.1", 0);
    const std::uint16_t port = portOf(free);
    free.close();
    UdpProbeListener listener("127.0.0.1", port);
    listener.start();
    double rate = 0;
    double reference = 0;
    for (auto _ : state) {
        rate = echoRate(port);
        state.PauseTiming();
        reference = bareEchoRate();
        state.ResumeTiming();
    }
    listener.stop();
    state.counters["probes_per_second"] = rate;
    state.counters["bare_echo_per_second"] = reference;
    state.counters["ratio_to_bare_echo"] = reference > 0 ? rate / reference : 0;
}
BENCHMARK(BM_ResponderEchoRate)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
