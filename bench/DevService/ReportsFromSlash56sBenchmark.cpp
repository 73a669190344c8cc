// Into a report store of 100 MiB with no minimum age, 56 accounts in 28 IPv6 /56s of one /48 send one report of
// a 64th of the store each, together the seven eighths that accounts holding reports may fill; then eight returning
// accounts, each from a /32 of its own and holding a report from before, send 100 KiB again, and twenty new accounts
// of /32s of their own send 1 MiB each: the share of each served, and what the /48 still holds, against this build
// ("after_") and, given --reference-service=PATH, another build ("before_") in the same run. The bench runs in network
// namespaces of its own, whose loopback holds the /32s.

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "../IsolatedNamespaces.h"
#include "ReferenceService.h"
#include "ServiceProcess.h"

using namespace DevServiceTest;

namespace {

const QString kServiceAddress = QStringLiteral("fd57:0:0:ff::1");
constexpr qint64 kQuota = 100LL * 1024 * 1024;
constexpr qint64 kAttackReport = kQuota / 64;
constexpr int kAttackers = 56;
constexpr int kReturning = 8;
constexpr int kNewcomers = 20;

struct Figures {
    double returningShare = 0;
    double newcomerShare = 0;
    double slash48MiB = 0;  // the attacking /48's reports still stored at the end
};

// A report of that many bytes (a sparse file).
QString reportFile(const QString& directory, qint64 bytes) {
    QFile file(QStringLiteral("%1/report-%2.zip").arg(directory).arg(bytes));
    if (!file.exists() && file.open(QIODevice::WriteOnly)) file.resize(bytes);
    return file.fileName();
}

std::optional<Figures> measure(const QString& program) {
    QTemporaryDir scratch;
    LabCertificates certificates(scratch.path());
    QString error;
    if (!certificates.make(error)) return std::nullopt;
    const QString state = scratch.path() + "/state";
    QDir(scratch.path()).mkpath("state");
    ServiceProcess service(state,
                           {"--https-address", kServiceAddress, "--report-disk-quota-bytes", QString::number(kQuota),
                            "--report-min-age-seconds", "0"},
                           program);
    if (!service.start(certificates, error)) return std::nullopt;
    HttpClient control;
    control.setBearerSource([&] { return service.controlToken(); });
    const auto mint = [&](const QString& email) {
        return control
            .postJson(QStringLiteral("http://127.0.0.1:%1/control/tokens").arg(service.controlPort()),
                      {{"email", email}})
            .json()
            .value("token")
            .toString();
    };
    const QString port = QString::number(service.httpsPort());
    // Whether the service kept the report the account sent from the address.
    const auto upload = [&](const QString& email, const QString& source, qint64 bytes) {
        QString output;
        runProgram("/usr/bin/curl",
                   {"-s",
                    "-o",
                    "/dev/null",
                    "-w",
                    "%{http_code}",
                    "--max-time",
                    "30",
                    "--cacert",
                    certificates.caPath(),
                    "--interface",
                    source,
                    "--connect-to",
                    "127.0.0.1:" + port + ":[" + kServiceAddress + "]:" + port,
                    "-H",
                    "Cookie: auth_token=" + mint(email),
                    "-F",
                    "trigger_type=user_report",
                    "-F",
                    "file=@" + reportFile(scratch.path(), bytes) + ";type=application/zip",
                    "https://127.0.0.1:" + port + "/api/log-report"},
                   40000, &output);
        return output.trimmed() == "201";
    };
    const auto returningSource = [](int i) { return QStringLiteral("fd5b:%1::7").arg(i + 1, 0, 16); };
    for (int i = 0; i < kReturning; ++i) {
        if (!upload(QStringLiteral("returning-%1@lab.test").arg(i), returningSource(i), 100 * 1024))
            return std::nullopt;
    }
    for (int i = 0; i < kAttackers; ++i) {
        upload(QStringLiteral("attack-%1@lab.test").arg(i), QStringLiteral("fd57:0:1:%1::1").arg(i / 2 * 256, 0, 16),
               kAttackReport);
    }
    Figures figures;
    for (int i = 0; i < kReturning; ++i) {
        figures.returningShare += upload(QStringLiteral("returning-%1@lab.test").arg(i), returningSource(i), 100 * 1024)
                                      ? 1.0 / kReturning
                                      : 0;
    }
    for (int i = 1; i <= kNewcomers; ++i) {
        figures.newcomerShare += upload(QStringLiteral("newcomer-%1@lab.test").arg(i),
                                        QStringLiteral("fd5a:%1::1").arg(i, 0, 16), 1024 * 1024)
                                     ? 1.0 / kNewcomers
                                     : 0;
    }
    // Only the /48's reports have that size.
    for (const QFileInfo& file : QDir(state + "/reports").entryInfoList(QDir::Files)) {
        if (file.size() == kAttackReport) figures.slash48MiB += kAttackReport / (1024.0 * 1024);
    }
    return figures;
}

void BM_ReportsFromSlash56sOfOneSlash48(benchmark::State& state) {
    ensureApplication();
    if (const std::string why = isolateInOwnNamespaces(); !why.empty()) return state.SkipWithError(why.c_str());
    if (const std::string failed = answerIpv6PrefixesOnLoopback({"fd57::/16", "fd5a::/16", "fd5b::/16"});
        !failed.empty())
        return state.SkipWithError(failed.c_str());
    for (auto _ : state) {
        for (const auto& [build, program] : buildsToMeasure(QStringLiteral(QUILLMERE_SERVICE_PATH))) {
            const auto figures = measure(program);
            if (!figures) return state.SkipWithError("the service did not start or refused a first report");
            state.counters[build + "_returning_share"] = figures->returningShare;
            state.counters[build + "_newcomer_share"] = figures->newcomerShare;
            state.counters[build + "_slash48_MiB"] = figures->slash48MiB;
        }
    }
}
BENCHMARK(BM_ReportsFromSlash56sOfOneSlash48)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksWithReferenceService(argc, argv); }
