// 2000 scripted devices (1000 users, one server and one client each) linked at once over wss:
// the service's memory per link, and the time from a client's VPN_CONNECTION_REQUEST to its
// arrival at the server, against the same time with only two devices linked (same run).

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <vector>

#include "DevServiceFixture.h"

using namespace DevServiceTest;

namespace {

// Users, not links: each has two devices, so 1000 makes 2000 links. An unset, non-numeric, zero or
// negative variable falls back to 1000.
const int kUsers = qEnvironmentVariableIntValue("QUILLMERE_BENCH_USERS") > 0
                       ? qEnvironmentVariableIntValue("QUILLMERE_BENCH_USERS")
                       : 1000;
constexpr int kWave = 100;

// Send times from here are subtracted from Frame::receivedNs, so both must be read from the same
// steady clock.
qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Held by pointer, so the devices keep their addresses when the vector of pairs grows and moves
// its elements.
struct Pair {
    std::unique_ptr<ScriptedDevice> server;
    std::unique_ptr<ScriptedDevice> client;
};

// One service process with the account and device setup around it. start() must succeed before
// pair() or residentKiB() is called, as both use service_.
class Lab {
public:
    bool start() {
        // Must come before the application is created, because Qt picks its event dispatcher then.
        qputenv("QT_NO_GLIB", "1");  // the scripted devices share this process's event loop
        ensureApplication();
        certificates_ = std::make_unique<LabCertificates>(scratch_.path());
        QString error;
        if (!certificates_->make(error)) return false;
        QDir(scratch_.path()).mkpath("state");
        // All links come from this one machine, so both connection limits are set far above 2000;
        // the idle time of 600000 ms is ten minutes, so that quiet links last through the run.
        service_ = std::make_unique<ServiceProcess>(
            scratch_.path() + "/state", QStringList{"--link-idle-ms", "600000", "--connections-per-address", "100000",
                                                    "--connections-per-network", "100000"});
        // The lambda asks for the token when it is called, so it can be set before the service has
        // started.
        http_.setBearerSource([service = service_.get()] { return service->controlToken(); });
        return service_->start(*certificates_, error);
    }
    Pair pair(int index) {
        const QString user = QStringLiteral("bench-%1@lab.test").arg(index);
        const QJsonObject tokens =
            http_
                .postJson(QStringLiteral("http://127.0.0.1:%1/control/tokens").arg(service_->controlPort()),
                          {{"email", user}})
                .json();
        const QString token = tokens.value("token").toString();
        Pair result{std::make_unique<ScriptedDevice>(QStringLiteral("srv-%1").arg(index), token,
                                                     certificates_->clientConfiguration()),
                    std::make_unique<ScriptedDevice>(QStringLiteral("cli-%1").arg(index), token,
                                                     certificates_->clientConfiguration())};
        result.server->open(service_->httpsBase());
        result.client->open(service_->httpsBase());
        result.server->send("VPN_DEVICE_MODE_UPDATE", modeUpdate("server", "server", testKey('S')));
        return result;
    }
    qint64 residentKiB() const { return service_->residentKiB(); }

private:
    // Members are destroyed in reverse order: http_ goes first, as its lambda holds a plain
    // pointer to the service, and the scratch directory goes last, after the process that works in
    // it.
    QTemporaryDir scratch_;
    std::unique_ptr<LabCertificates> certificates_;
    std::unique_ptr<ServiceProcess> service_;
    HttpClient http_;
};

// Sends one request from each client at once and returns the forward times in microseconds.
std::vector<double> forwardTimes(std::vector<Pair*> pairs) {
    std::vector<qint64> sent(pairs.size());
    int arrived = 0;
    QEventLoop loop;
    std::vector<QMetaObject::Connection> connections;
    for (Pair* pair : pairs) {
        // Frames of earlier rounds would otherwise be taken for this round's request in the search
        // below.
        pair->server->discardFrames();
        connections.push_back(QObject::connect(pair->server.get(), &ScriptedDevice::frameReceived, &loop, [&] {
            if (++arrived >= static_cast<int>(pairs.size())) loop.quit();
        }));
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
        // Read just before the send, so the time includes building and sending the request.
        sent[i] = nowNs();
        pairs[i]->client->send("VPN_CONNECTION_REQUEST", {{"request_id", newId()},
                                                          {"client_device_id", pairs[i]->client->id()},
                                                          {"server_device_id", pairs[i]->server->id()},
                                                          {"client_name", "bench"},
                                                          {"client_public_key", testKey('C')}});
    }
    // Ends the wait after 30 seconds if requests are lost. The timer is tied to the loop object,
    // so it does nothing once this function has returned.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    // The lambdas refer to local variables and must not run after this function ends.
    for (const auto& connection : connections) QObject::disconnect(connection);
    std::vector<double> times;
    for (size_t i = 0; i < pairs.size(); ++i) {
        // Only the first matching frame counts. A request that never arrived adds no entry, so the
        // result can be shorter than pairs. A difference of 250000 ns is stored as 250.
        for (const Frame& frame : pairs[i]->server->frames()) {
            if (frame.type == QLatin1String("VPN_CONNECTION_REQUEST")) {
                times.push_back((frame.receivedNs - sent[i]) / 1000.0);
                break;
            }
        }
    }
    return times;
}

// Takes the value at the rank rounded down, with p from 0 to 1: for 200 values, 0.99 * 199 =
// 197.01 picks index 197. The vector is a copy, so sorting leaves the caller's order alone.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * (values.size() - 1))];
}

void BM_TwoThousandLinks(benchmark::State& state) {
    for (auto _ : state) {
        Lab lab;
        if (!lab.start()) {
            state.SkipWithError("the service did not start");
            return;
        }
        // Reference: one pair alone, requests one at a time.
        std::vector<Pair> pairs;
        pairs.push_back(lab.pair(0));
        QTest::qWait(200);
        std::vector<double> alone;
        for (int i = 0; i < 200; ++i) {
            const auto times = forwardTimes({&pairs[0]});
            alone.insert(alone.end(), times.begin(), times.end());
        }
        // Read with the first pair already linked, so the growth up to the second reading belongs
        // to the other kUsers - 1 pairs.
        const qint64 before = lab.residentKiB();
        for (int i = 1; i < kUsers; ++i) pairs.push_back(lab.pair(i));
        QTest::qWait(500);
        const qint64 after = lab.residentKiB();
        int open = 0;
        for (const Pair& pair : pairs) open += (pair.server->isOpen() ? 1 : 0) + (pair.client->isOpen() ? 1 : 0);

        // The same single requests with all links open, spread over the pairs; then one burst in
        // which every request also waits for those sent before it.
        std::vector<double> loaded;
        for (int i = 0; i < 200; ++i) {
            // With 1000 users, steps of 7 reach 200 different pairs: 0, 7, 14 and so on, wrapping
            // from 994 to 1. Taking addresses is fine here because the vector no longer grows.
            const auto times = forwardTimes({&pairs[(i * 7) % kUsers]});
            loaded.insert(loaded.end(), times.begin(), times.end());
        }
        std::vector<Pair*> wave;
        // With 1000 users this picks pairs 0, 10, 20 up to 990, each once.
        for (int i = 0; i < kWave; ++i) wave.push_back(&pairs[(i * 10) % kUsers]);
        const std::vector<double> burst = forwardTimes(wave);
        state.counters["links_open"] = open;
        // For 1000 users the divisor is 1998 links, so a growth of 199800 KiB gives 100 KiB per
        // link.
        state.counters["rss_per_link_KiB"] = static_cast<double>(after - before) / (2 * (kUsers - 1));
        state.counters["forward_alone_p50_us"] = percentile(alone, 0.5);
        state.counters["forward_2000_p50_us"] = percentile(loaded, 0.5);
        state.counters["forward_2000_p99_us"] = percentile(loaded, 0.99);
        // The floor of 1 microsecond avoids a division by zero when no lone request arrived and
        // the percentile is 0.
        state.counters["p50_ratio"] = percentile(loaded, 0.5) / std::max(1.0, percentile(alone, 0.5));
        state.counters["burst_100_p50_us"] = percentile(burst, 0.5);
        state.counters["burst_100_p99_us"] = percentile(burst, 0.99);
    }
}
BENCHMARK(BM_TwoThousandLinks)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
