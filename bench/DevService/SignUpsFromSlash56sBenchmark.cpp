// Thirty IPv6 /56s, six in each of five /48s of one /32, ask for new accounts without pause while newcomers, each
// from a /32 of its own, sign up one after another: the newcomers' share served, and the service's descriptors and
// memory at the end, against this build ("after_") and, given --reference-service=PATH, another build ("before_") in
// the same run. The bench runs in network namespaces of its own, whose loopback holds the /32s.

#include <benchmark/benchmark.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "../IsolatedNamespaces.h"
#include "ReferenceService.h"
#include "ServiceProcess.h"

using namespace DevServiceTest;

namespace {

// Lies inside fd57::/16, one of the two prefixes the benchmark answers on loopback; an address
// outside both would not be reachable there.
const QString kServiceAddress = QStringLiteral("fd57:0:0:ff::1");
constexpr int kNewcomers = 20;

// Taken while the thirty curl processes have not yet been killed. The share runs from 0 to 1 in
// steps of 1/20, so 19 newcomers served give 0.95.
struct Figures {
    double newcomerShare = 0;
    int descriptors = 0;
    double rssMiB = 0;
};

// Gives nullopt if the certificates or the service cannot be set up. The scratch directory is
// declared first and so destroyed last, after the service that keeps its state there.
std::optional<Figures> measure(const QString& program) {
    QTemporaryDir scratch;
    LabCertificates certificates(scratch.path());
    QString error;
    if (!certificates.make(error)) return std::nullopt;
    QDir(scratch.path()).mkpath("state");
    ServiceProcess service(scratch.path() + "/state", {"--https-address", kServiceAddress}, program);
    if (!service.start(certificates, error)) return std::nullopt;
    const QString port = QString::number(service.httpsPort());
    const auto signUp = [&](const QString& source, const QString& email) {
        return QStringList{"-s",
                           "-o",
                           "/dev/null",
                           "-w",
                           "%{http_code}",
                           "--max-time",
                           "20",
                           "--cacert",
                           certificates.caPath(),
                           "--interface",
                           source,
                           "--connect-to",
                           "127.0.0.1:" + port + ":[" + kServiceAddress + "]:" + port,
                           "--data-urlencode",
                           "callback_url=quillmere://auth",
                           "--data-urlencode",
                           "email=" + email,
                           "--data-urlencode",
                           "password=a sign-up's password",
                           "https://127.0.0.1:" + port + "/login-form"};
    };
    std::vector<std::unique_ptr<QProcess>> attack;
    for (int slash48 = 0; slash48 < 5; ++slash48) {
        for (int slash56 = 0; slash56 < 6; ++slash56) {
            // Multiplying by 256 puts the number in the upper byte of the fourth group, the last
            // byte of a /56 prefix: slash48 4 and slash56 5 give fd57:0:4:500::1.
            const QString source = QStringLiteral("fd57:0:%1:%2::1").arg(slash48).arg(slash56 * 256, 0, 16);
            QStringList arguments;
            // One curl process sends its 200 requests in turn, so each /56 has one under way at a
            // time. --next resets the per-request options, hence the full argument list is
            // repeated, with a fresh email each time.
            for (int request = 0; request < 200; ++request) {
                if (request > 0) arguments << "--next";
                arguments << signUp(source,
                                    QStringLiteral("made-%1-%2-%3@lab.test").arg(slash48).arg(slash56).arg(request));
            }
            attack.push_back(std::make_unique<QProcess>());
            attack.back()->start("/usr/bin/curl", arguments);
        }
    }
    QTest::qWait(3000);  // the sign-ups are under way
    int served = 0;
    // The number goes into the second group in hexadecimal, so newcomer 20 comes from fd5a:14::1
    // and no two share a /32.
    for (int newcomer = 1; newcomer <= kNewcomers; ++newcomer) {
        QString output;
        runProgram("/usr/bin/curl",
                   signUp(QStringLiteral("fd5a:%1::1").arg(newcomer, 0, 16),
                          QStringLiteral("newcomer-%1@lab.test").arg(newcomer)),
                   30000, &output);
        // A refusal or a timeout counts as not served: curl prints 000 when no response arrives.
        served += output.trimmed() == "200" ? 1 : 0;
        QTest::qWait(2000);  // a newcomer every few seconds, as they come
    }
    // Must precede the kills below, or the connections under load would be gone from the figures.
    // QDir::System is needed for the listing to include sockets and pipes.
    Figures figures{static_cast<double>(served) / kNewcomers,
                    static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(service.pid()))
                                         .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                                         .size()),
                    service.residentKiB() / 1024.0};
    // Killing all before waiting for any lets them exit together.
    for (auto& process : attack) process->kill();
    for (auto& process : attack) process->waitForFinished(5000);
    return figures;
}

void BM_SignUpsFromSlash56sOfOneSlash32(benchmark::State& state) {
    ensureApplication();
    // Isolation comes before the prefixes are set up, so that the loopback being changed is the
    // namespace's own.
    if (const std::string why = isolateInOwnNamespaces(); !why.empty()) return state.SkipWithError(why.c_str());
    if (const std::string failed = answerIpv6PrefixesOnLoopback({"fd57::/16", "fd5a::/16"}); !failed.empty())
        return state.SkipWithError(failed.c_str());
    for (auto _ : state) {
        for (const auto& [build, program] : buildsToMeasure(QStringLiteral(QUILLMERE_SERVICE_PATH))) {
            const auto figures = measure(program);
            if (!figures) return state.SkipWithError("the service did not start");
            state.counters[build + "_newcomer_share"] = figures->newcomerShare;
            state.counters[build + "_descriptors"] = figures->descriptors;
            state.counters[build + "_rss_MiB"] = figures->rssMiB;
        }
    }
}
// Fixed waits alone take 3 + 20 × 2 = 43 seconds per build, so one iteration is enough; the
// results are the counters, not the time.
BENCHMARK(BM_SignUpsFromSlash56sOfOneSlash32)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksWithReferenceService(argc, argv); }
