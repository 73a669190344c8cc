// Time from a link change to the major-change signal, against the time of the `ip link` command that
// makes the change (the reference, measured in the same run). Needs root: runs in namespaces of its own.
#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../IsolatedNamespaces.h"
#include "Os/CommandRunner.h"
#include "WireGuard/LinuxNetworkChangeMonitor.h"
#include "support/Median.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 30;

double microseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

bool ipLink(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"ip", "link"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Os::CommandOptions options;
    options.timeout = std::chrono::seconds(10);
    return Os::CommandRunner::run(argv, options).exitCode == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto why = isolateInOwnNamespaces(); !why.empty()) {
        std::fprintf(stderr, "cannot isolate: %s\n", why.c_str());
        return 1;
    }
    QCoreApplication application(argc, argv);
    WireGuard::LinuxNetworkChangeMonitor monitor;
    Clock::time_point signalled;
    int changes = 0;
    QObject::connect(&monitor, &WireGuard::NetworkChangeMonitor::majorNetworkChange, [&] {
        signalled = Clock::now();
        ++changes;
    });
    monitor.start();

    std::vector<double> command;
    std::vector<double> toSignal;
    for (int round = 0; round < kRounds; ++round) {
        for (const bool add : {true, false}) {
            const int before = changes;
            const auto started = Clock::now();
            const bool ok = add ? ipLink({"add", "bench0", "type", "veth", "peer", "name", "bench1"})
                                : ipLink({"del", "bench0"});
            const auto returned = Clock::now();
            if (!ok) {
                std::fprintf(stderr, "ip link failed\n");
                return 1;
            }
            // The pair's two ends are two links: wait for both on adding, one removal notice on removing.
            const int expected = before + (add ? 2 : 1);
            const auto limit = returned + std::chrono::seconds(3);
            while (changes < expected && Clock::now() < limit) QCoreApplication::processEvents();
            if (changes < expected) {
                std::fprintf(stderr, "no signal\n");
                return 1;
            }
            command.push_back(microseconds(returned - started));
            toSignal.push_back(microseconds(signalled - started));
            // Let a removal's second notice (the peer end) arrive before the next round.
            const auto settle = Clock::now() + std::chrono::milliseconds(20);
            while (Clock::now() < settle) QCoreApplication::processEvents();
        }
    }
    monitor.stop();
    const double reference = median(command);
    const double measured = median(toSignal);
    std::printf("link change to major-change signal: median %.0f us over %zu changes\n", measured, toSignal.size());
    std::printf("reference, the ip link command alone: median %.0f us\n", reference);
    std::printf("ratio signal/command: %.2f\n", measured / reference);
    return 0;
}
