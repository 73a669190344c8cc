// The tunnel layer between two network namespaces, each with a real helper: how long a client activation takes
// until the first handshake, and iperf3 throughput through its tunnel against a tunnel set up by hand with wg on
// the same userspace WireGuard program, either in the same namespaces or in a pair of its own that the helpers'
// firewall and NAT rules do not reach. The server's NAT has the tunnel's own address as its public one, as on a
// real server. Runs as root; everything it makes is removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSettings>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "HelperTunnelFixture.h"
#include "IsolatedAppEnvironment.h"
#include "TunnelLayerDriver.h"
#include "Utils/StringUtils.h"
#include "WireGuard/WireGuardConfigManager.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kHandshakeLimit = 20s;
constexpr int kIperfSeconds = 3;
constexpr int kIperfRounds = 24;
constexpr int kHandMadePort = 51900;
constexpr int kFirstIperfPort = 5201;
const std::string kServerTunnel = "5d1c2b9e-7f3a-4c61-9e08-2a4b6d8f0c13";
const std::string kClientTunnel = "a7e4f0c2-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kServerUnderlay = "10.77.0.1";
const std::string kClientUnderlay = "10.77.0.2";
const std::string kHandMadeServer = "10.88.0.1";
const std::string kHandMadeClient = "10.88.0.2";
const std::string kHandMadeInterface = "hand0";

// Two devices joined by a veth pair, each with its own helper and tunnel layer; made and removed like a test's.
class TunnelLab : public QuillmereTest::HelperTunnelFixture {
public:
    using HelperTunnelFixture::run;
    using HelperTunnelFixture::runOk;
    using HelperTunnelFixture::start;

    void TestBody() override {}

    // Empty when the lab stands, else why not.
    std::string open() {
        if (::geteuid() != 0) return "needs root for network namespaces";
        SetUp();
        if (scratchDirectory().empty()) return "network namespaces are not available";
        environment = std::make_unique<IsolatedAppEnvironment>();
        QSettings().setValue(WireGuard::WireGuardConfigManager::kDeviceModeSettingsKey, "server");
        serverNamespace = addNamespace();
        clientNamespace = addNamespace();
        connect(serverNamespace, "lan0", kServerUnderlay + "/24", clientNamespace, "lan0", kClientUnderlay + "/24");
        // As on a real server, the NAT's public address is the one its clients reach the tunnel at, whose port
        // (33535) lies inside the NAT's range.
        runOk(serverNamespace, {"ip", "route", "add", "default", "via", kClientUnderlay});
        // The client's full tunnel keeps the route it replaces as its way to the server.
        runOk(clientNamespace, {"ip", "route", "add", "default", "via", kServerUnderlay});
        const std::vector<std::string> wireGuardGo{"--wireguard-go", QUILLMERE_WIREGUARD_GO_PATH};
        server = std::make_unique<QuillmereTest::TunnelLayerDriver>(
            "server-user", startHelper(serverNamespace, wireGuardGo).socketPath);
        client = std::make_unique<QuillmereTest::TunnelLayerDriver>(
            "client-user", startHelper(clientNamespace, wireGuardGo).socketPath);
        if (!server->wrapper().initialize() || !client->wrapper().initialize()) return "a helper does not answer";
        if (!server->wrapper().createTunnel(kServerTunnel) || !server->wrapper().activateTunnel(kServerTunnel)) {
            return "server tunnel: " + server->wrapper().getLastError();
        }
        // A full tunnel, as the program gives its clients: the client's helper then sets up no NAT of a server.
        auto clientConfig =
            server->addClient(kServerTunnel, ConfigTypes::generatePrivateKey(), kServerUnderlay + ":33535");
        clientConfig.peers.front().allowedIps = {"0.0.0.0/0"};
        client->store().setClientConfig(kClientTunnel, clientConfig);
        return {};
    }

    void close() {
        server.reset();
        client.reset();
        TearDown();
        environment.reset();
    }

    std::string serverTunnelAddress() {
        const std::string address = server->store().getServerConfig(kServerTunnel).interface.address;
        return address.substr(0, address.find('/'));
    }

    bool clientHasHandshake() {
        ConfigTypes::TunnelConfig running;
        if (!client->wrapper().getRunningConfiguration(kClientTunnel, running)) return false;
        return !running.peers.empty() && running.peers.front().lastHandshakeTimeSec.value_or(0) > 0;
    }

    // Bits per second received by an iperf3 server on address in serverSide, sent from clientSide; 0 when the run
    // failed.
    double iperfBitsPerSecond(const std::string& serverSide, const std::string& clientSide,
                              const std::string& address) {
        const std::string port = std::to_string(kFirstIperfPort + iperfRuns++);
        start(serverSide, {"iperf3", "-s", "-1", "-B", address, "-p", port},
              scratchDirectory() + "/iperf-server-" + port + ".out");
        const bool listening = QuillmereTest::waitUntil(
            [&] {
                return run(serverSide, {"ss", "-Hltn", "sport", "=", ":" + port}).output.find(port) !=
                       std::string::npos;
            },
            10s);
        if (!listening) return 0;
        const auto result =
            run(clientSide, {"iperf3", "-c", address, "-p", port, "-t", std::to_string(kIperfSeconds), "-J"}, 60s);
        std::smatch match;
        const auto received = result.output.find("\"sum_received\"");
        if (!result.succeeded() || received == std::string::npos) return 0;
        const std::string rest = result.output.substr(received);
        if (!std::regex_search(rest, match, std::regex("\"bits_per_second\":\\s*([0-9.eE+]+)"))) return 0;
        return std::stod(match[1]);
    }

    // The same userspace WireGuard program, configured with wg and ip alone, with the tunnel layer's MTU; in the
    // helpers' namespaces or, apart, in a pair of new ones joined as those are.
    std::string setUpHandMadeTunnel(bool apart) {
        handServerNamespace = serverNamespace;
        handClientNamespace = clientNamespace;
        if (apart) {
            handServerNamespace = addNamespace();
            handClientNamespace = addNamespace();
            connect(handServerNamespace, "lan0", kServerUnderlay + "/24", handClientNamespace, "lan0",
                    kClientUnderlay + "/24");
        }
        std::smatch match;
        const std::string link = runOk(serverNamespace, {"ip", "-o", "link", "show"});
        if (!std::regex_search(link, match, std::regex("utun[0-9]+: .*? mtu ([0-9]+)"))) return "no tunnel-layer MTU";
        const std::string mtu = match[1];
        const auto serverKeys = QuillmereTest::makeTunnelKeys();
        const auto clientKeys = QuillmereTest::makeTunnelKeys();
        struct Side {
            std::string networkNamespace;
            QuillmereTest::TunnelKeys own;
            QuillmereTest::TunnelKeys peer;
            std::string address;
            std::string peerAddress;
            std::string peerUnderlay;
        };
        for (const Side& side :
             {Side{handServerNamespace, serverKeys, clientKeys, kHandMadeServer, kHandMadeClient, kClientUnderlay},
              Side{handClientNamespace, clientKeys, serverKeys, kHandMadeClient, kHandMadeServer, kServerUnderlay}}) {
            start(side.networkNamespace, {QUILLMERE_WIREGUARD_GO_PATH, kHandMadeInterface},
                  scratchDirectory() + "/" + side.networkNamespace + "-hand.out");
            const std::string socket = wireguardDirectory(side.networkNamespace) + "/" + kHandMadeInterface + ".sock";
            if (!QuillmereTest::waitUntil([&] { return std::filesystem::exists(socket); }, 20s)) {
                return "hand-made wireguard-go did not start";
            }
            const std::string keyFile = scratchDirectory() + "/" + side.networkNamespace + ".key";
            std::ofstream(keyFile) << side.own.privateBase64 << "\n";
            runOk(side.networkNamespace,
                  {"wg", "set", kHandMadeInterface, "private-key", keyFile, "listen-port",
                   std::to_string(kHandMadePort), "peer", side.peer.publicBase64, "allowed-ips",
                   side.peerAddress + "/32", "endpoint", side.peerUnderlay + ":" + std::to_string(kHandMadePort)});
            runOk(side.networkNamespace, {"ip", "addr", "add", side.address + "/24", "dev", kHandMadeInterface});
            runOk(side.networkNamespace, {"ip", "link", "set", kHandMadeInterface, "mtu", mtu, "up"});
        }
        return {};
    }

    // Raises a bare tunnel in the client's namespace as one would by hand (wireguard-go, its socket waited for
    // at 1 ms, wg set, the address, the MTU and the full tunnel's two routes), then ends its process; the two
    // times in milliseconds, taken inside the namespace so that entering it costs neither. Nothing when it failed.
    std::optional<std::pair<double, double>> raiseAndTakeDownByHand() {
        const auto keys = QuillmereTest::makeTunnelKeys();
        const auto peer = QuillmereTest::makeTunnelKeys();
        const std::string keyFile = scratchDirectory() + "/hand-raise.key";
        std::ofstream(keyFile) << keys.privateBase64 << "\n";
        const std::string script = R"sh(
            started=$(date +%s%N)
            "$1" hand0 >/dev/null 2>&1 &
            process=$!
            while [ ! -S "$2" ]; do kill -0 $process 2>/dev/null || exit 1; sleep 0.001; done
            wg set hand0 private-key "$3" listen-port 51900 peer "$4" allowed-ips 0.0.0.0/0 endpoint "$5" || exit 1
            ip address add 10.88.0.2/32 dev hand0 || exit 1
            ip link set dev hand0 mtu 1280 up || exit 1
            ip route add 0.0.0.0/1 dev hand0 || exit 1
            ip route add 128.0.0.0/1 dev hand0 || exit 1
            raised=$(date +%s%N)
            kill $process
            wait $process
            ended=$(date +%s%N)
            echo "$((raised - started)) $((ended - raised))"
        )sh";
        const auto result =
            run(clientNamespace, {"sh", "-c", script, "hand-raise", QUILLMERE_WIREGUARD_GO_PATH,
                                  wireguardDirectory(clientNamespace) + "/hand0.sock", keyFile, peer.publicBase64,
                                  kServerUnderlay + ":" + std::to_string(kHandMadePort)});
        std::istringstream times(result.output);
        double raiseNs = 0;
        double takeDownNs = 0;
        if (!result.succeeded() || !(times >> raiseNs >> takeDownNs)) return std::nullopt;
        return std::make_pair(raiseNs / 1e6, takeDownNs / 1e6);
    }

    bool pings(const std::string& from, const std::string& address) {
        return QuillmereTest::waitUntil(
            [&] {
                return run(from, {"ping", "-c", "1", "-W", "1", address}, 5s).succeeded();
            },
            kHandshakeLimit);
    }

    // The helper's own NAT (its queue) or, when that cannot start, the kernel's.
    bool serverNatInForce() {
        const std::string ruleset = run(serverNamespace, {"nft", "list", "ruleset"}).output;
        return ruleset.find("queue num 7100") != std::string::npos || ruleset.find("masquerade") != std::string::npos;
    }

    std::unique_ptr<IsolatedAppEnvironment> environment;
    std::string serverNamespace;
    std::string clientNamespace;
    std::string handServerNamespace;
    std::string handClientNamespace;
    std::unique_ptr<QuillmereTest::TunnelLayerDriver> server;
    std::unique_ptr<QuillmereTest::TunnelLayerDriver> client;
    int iperfRuns = 0;
};

void BM_ActivationToFirstHandshake(benchmark::State& state) {
    TunnelLab lab;
    if (const auto problem = lab.open(); !problem.empty()) {
        state.SkipWithError(problem.c_str());
        lab.close();
        return;
    }
    for (auto _ : state) {
        bool completed = false;
        const auto started = std::chrono::steady_clock::now();
        lab.client->wrapper().activateTunnelAsync(kClientTunnel, [&](bool, const std::string&) { completed = true; });
        bool handshake = false;
        while (!handshake && std::chrono::steady_clock::now() - started < kHandshakeLimit) {
            QCoreApplication::processEvents();
            handshake = lab.clientHasHandshake();
            if (!handshake) std::this_thread::sleep_for(2ms);
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        if (!handshake) {
            state.SkipWithError("no handshake in time");
            break;
        }
        state.SetIterationTime(elapsed.count());
        while (!completed) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        lab.client->wrapper().deactivateTunnel(kClientTunnel);
    }
    lab.close();
}
BENCHMARK(BM_ActivationToFirstHandshake)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The client tunnel's activation and deactivation by the tunnel layer and its helper, against a bare tunnel raised
// and ended by hand in the same namespace, in turns. What the activation takes beyond the bare tunnel is the program's
// own share (the helper's checks, firewall rules, IPv6 and DNS set-up, the round trips between the two); the
// deactivation's share leaves out the helper's two fixed pauses.
void BM_RaiseAndTakeDownAgainstHandMade(benchmark::State& state) {
    // The pause after the port's release before the last set, and the one after the process has ended.
    constexpr double kHelperFixedPausesMs = 100 + 500;
    constexpr int kRounds = 10;
    TunnelLab lab;
    if (const auto problem = lab.open(); !problem.empty()) {
        state.SkipWithError(problem.c_str());
        lab.close();
        return;
    }
    const auto millisecondsOf = [](const auto& work) {
        const auto started = std::chrono::steady_clock::now();
        const bool done = work();
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
        return done ? elapsed.count() : -1.0;
    };
    std::vector<double> raise, handRaise, raiseOwn, takeDown, handTakeDown, takeDownOwn;
    std::string problem;
    for (auto _ : state) {
        for (int round = 0; round < kRounds && problem.empty(); ++round) {
            std::pair<double, double> program;
            std::optional<std::pair<double, double>> byHand;
            const auto measureProgram = [&] {
                program.first = millisecondsOf([&] { return lab.client->wrapper().activateTunnel(kClientTunnel); });
                program.second = millisecondsOf([&] { return lab.client->wrapper().deactivateTunnel(kClientTunnel); });
            };
            // Each goes first in every other round, so that neither gains from the moment it runs in.
            if (round % 2 == 0) measureProgram();
            byHand = lab.raiseAndTakeDownByHand();
            if (round % 2 != 0) measureProgram();
            if (program.first < 0 || program.second < 0) problem = lab.client->wrapper().getLastError();
            if (!byHand) problem = "the hand-made tunnel did not come up";
            if (!problem.empty()) break;
            raise.push_back(program.first);
            handRaise.push_back(byHand->first);
            raiseOwn.push_back(program.first - byHand->first);
            takeDown.push_back(program.second);
            handTakeDown.push_back(byHand->second);
            takeDownOwn.push_back(program.second - kHelperFixedPausesMs - byHand->second);
        }
    }
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        lab.close();
        return;
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::vector<double> raiseRatios;
    for (std::size_t round = 0; round < raise.size(); ++round) raiseRatios.push_back(raise[round] / handRaise[round]);
    state.counters["raise_ms"] = median(raise);
    state.counters["hand_raise_ms"] = median(handRaise);
    state.counters["raise_ratio"] = median(raiseRatios);
    state.counters["raise_own_ms"] = median(raiseOwn);
    state.counters["take_down_ms"] = median(takeDown);
    state.counters["hand_take_down_ms"] = median(handTakeDown);
    state.counters["take_down_own_ms"] = median(takeDownOwn);
    lab.close();
}
BENCHMARK(BM_RaiseAndTakeDownAgainstHandMade)->Iterations(1)->Unit(benchmark::kMillisecond);

// Both tunnels stay up and are measured in turn, so that neither gets a quieter machine. With the argument 1 the
// hand-made tunnel runs in namespaces of its own: the ratio then also holds what the server's NAT and the helpers'
// firewall cost the tunnel's own traffic.
void BM_ThroughputAgainstHandMadeTunnel(benchmark::State& state) {
    const bool apart = state.range(0) != 0;
    TunnelLab lab;
    if (const auto problem = lab.open(); !problem.empty()) {
        state.SkipWithError(problem.c_str());
        lab.close();
        return;
    }
    std::string problem;
    if (!lab.client->wrapper().activateTunnel(kClientTunnel)) problem = lab.client->wrapper().getLastError();
    if (problem.empty()) problem = lab.setUpHandMadeTunnel(apart);
    if (problem.empty() && (!lab.pings(lab.clientNamespace, lab.serverTunnelAddress()) ||
                            !lab.pings(lab.handClientNamespace, kHandMadeServer))) {
        problem = "a tunnel carries no traffic";
    }
    if (problem.empty() && !lab.serverNatInForce()) problem = "the server's NAT is not in force";
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        lab.close();
        return;
    }
    std::vector<double> tunnelLayer;
    std::vector<double> handMade;
    for (auto _ : state) {
        for (int round = 0; round < kIperfRounds; ++round) {
            // Each goes first in every other round, so that neither gains from the moment it runs in.
            const auto measureTunnelLayer = [&] {
                tunnelLayer.push_back(
                    lab.iperfBitsPerSecond(lab.serverNamespace, lab.clientNamespace, lab.serverTunnelAddress()));
            };
            const auto measureHandMade = [&] {
                handMade.push_back(
                    lab.iperfBitsPerSecond(lab.handServerNamespace, lab.handClientNamespace, kHandMadeServer));
            };
            if (round % 2 == 0) {
                measureTunnelLayer();
                measureHandMade();
            } else {
                measureHandMade();
                measureTunnelLayer();
            }
        }
    }
    if (std::count(tunnelLayer.begin(), tunnelLayer.end(), 0.0) + std::count(handMade.begin(), handMade.end(), 0.0)) {
        state.SkipWithError("an iperf3 run failed");
        lab.close();
        return;
    }
    // Medians, so that one round disturbed by the rest of the machine does not decide a figure; the quartiles
    // of the round ratios show how far this machine lets a single round stray.
    const auto quantile = [](std::vector<double> values, double share) {
        std::sort(values.begin(), values.end());
        return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5)];
    };
    const auto median = [&](const std::vector<double>& values) { return quantile(values, 0.5); };
    // The ratio is taken per round, whose two runs follow each other, so the machine's slower drifts cancel out.
    std::vector<double> roundRatios;
    for (std::size_t round = 0; round < tunnelLayer.size(); ++round) {
        roundRatios.push_back(tunnelLayer[round] / handMade[round]);
    }
    state.counters["tunnel_layer_bits_per_second"] = median(tunnelLayer);
    state.counters["hand_made_bits_per_second"] = median(handMade);
    state.counters["ratio"] = median(roundRatios);
    state.counters["ratio_lower_quartile"] = quantile(roundRatios, 0.25);
    state.counters["ratio_upper_quartile"] = quantile(roundRatios, 0.75);
    lab.close();
}
BENCHMARK(BM_ThroughputAgainstHandMadeTunnel)
    ->ArgName("hand_made_apart")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
