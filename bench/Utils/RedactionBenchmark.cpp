// Every log line of both programs passes through the secret redaction, so its cost must grow with the length of
// the line and no faster, whatever the line holds. Each hostile text below is redacted at growing sizes; at the end
// the table shows, per text, the best time per byte at the largest size divided by that at the smallest (about 1
// when the cost is linear, about the size ratio, 256, when it is quadratic).
#include <benchmark/benchmark.h>

#include <QString>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Utils/LogRedaction.h"
#include "Utils/SecretRedaction.h"

namespace {

constexpr std::int64_t kSmallestBytes = 4 << 10;
constexpr std::int64_t kLargestBytes = 1 << 20;
constexpr int kSizeMultiplier = 4;
constexpr int kRepetitions = 3;

std::string repeated(const std::string& unit, std::int64_t bytes) {
    std::string text;
    text.reserve(static_cast<std::size_t>(bytes) + unit.size());
    while (static_cast<std::int64_t>(text.size()) < bytes) text += unit;
    text.resize(static_cast<std::size_t>(bytes));
    return text;
}

std::string withPrefix(const std::string& prefix, char filler, std::int64_t bytes) {
    return prefix + std::string(static_cast<std::size_t>(bytes) - prefix.size(), filler);
}

struct HostileText {
    const char* name;
    std::string (*make)(std::int64_t bytes);
};

const HostileText kHostileTexts[] = {
    {"WebTokenHeads", [](std::int64_t bytes) { return repeated("eyJ-", bytes); }},
    {"WebTokenHeadsAfterADot", [](std::int64_t bytes) { return "eyJa." + repeated("eyJ-", bytes - 5); }},
    {"TwoPartWebTokens", [](std::int64_t bytes) { return repeated("eyJa.b ", bytes); }},
    {"LongBase64Run", [](std::int64_t bytes) { return withPrefix("private_key=", 'A', bytes); }},
    {"KeyNamePrefixes", [](std::int64_t bytes) { return repeated("private_key=", bytes); }},
    {"NearMissKeys",
     [](std::int64_t bytes) { return repeated("PresharedKey = " + std::string(42, 'Q') + " ", bytes); }},
    {"KeyNameBeforeBlanks", [](std::int64_t bytes) { return withPrefix("private_key", ' ', bytes); }},
    {"BearerWithoutTokens", [](std::int64_t bytes) { return repeated("Bearer =", bytes); }},
    {"BearerBeforeBlanks", [](std::int64_t bytes) { return withPrefix("Bearer", '\t', bytes); }},
    {"UnterminatedJsonSecret", [](std::int64_t bytes) { return "{\"token\":\"" + repeated("\\\"", bytes - 10); }},
    {"JsonSecretNames", [](std::int64_t bytes) { return repeated("\"a_token\" :", bytes); }},
    {"WordCharacters", [](std::int64_t bytes) { return withPrefix("x", 'e', bytes); }},
};

void BM_RedactSecretsInText(benchmark::State& state, const HostileText& hostile) {
    const std::string text = hostile.make(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(SecretRedaction::redactSecretsInText(text));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The program's logger goes through the Qt wrapper, which converts to UTF-8 and back.
void BM_LogRedactionOfWebTokenHeads(benchmark::State& state) {
    const QString text = QString::fromStdString(repeated("eyJ-", state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(LogRedaction::redactSecretsInText(text));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Console output as usual, and per benchmark family the nanoseconds per byte at each size.
class PerByteReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            const std::string name = run.run_name.function_name;
            const double bytes = static_cast<double>(std::stoll(run.run_name.args));
            const double nanoseconds =
                run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            // The best of the repetitions: a shared machine only ever makes a run slower.
            auto [entry, added] = nanosecondsPerByte_[name].try_emplace(bytes, nanoseconds / bytes);
            if (!added) entry->second = std::min(entry->second, nanoseconds / bytes);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-60s %14s %14s %8s\n", "redaction of", "ns/B smallest", "ns/B largest", "ratio");
        double worst = 0;
        for (const auto& [name, sizes] : nanosecondsPerByte_) {
            const double smallest = sizes.begin()->second;
            const double largest = sizes.rbegin()->second;
            worst = std::max(worst, largest / smallest);
            std::printf("%-60s %14.3f %14.3f %8.2f\n", name.c_str(), smallest, largest, largest / smallest);
        }
        std::printf("worst ratio of time per byte, %lld KiB against %lld KiB: %.2f\n",
                    static_cast<long long>(kLargestBytes >> 10), static_cast<long long>(kSmallestBytes >> 10), worst);
    }

private:
    // Per benchmark: nanoseconds per byte by size in bytes.
    std::map<std::string, std::map<double, double>> nanosecondsPerByte_;
};

}  // namespace

int main(int argc, char** argv) {
    for (const HostileText& hostile : kHostileTexts) {
        benchmark::RegisterBenchmark((std::string("BM_RedactSecretsInText/") + hostile.name).c_str(),
                                     BM_RedactSecretsInText, hostile)
            ->RangeMultiplier(kSizeMultiplier)
            ->Range(kSmallestBytes, kLargestBytes)
            ->Repetitions(kRepetitions)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("BM_LogRedactionOfWebTokenHeads", BM_LogRedactionOfWebTokenHeads)
        ->RangeMultiplier(kSizeMultiplier)
        ->Range(kSmallestBytes, kLargestBytes)
        ->Repetitions(kRepetitions)
        ->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PerByteReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
