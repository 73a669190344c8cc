// Cost of one log call in each program, from one and from four threads. Every call takes the logger's
// lock, redacts the message, formats the line and flushes it to the file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QString>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "Utils/CoreLogger.h"
#include "Utils/Logger.h"

namespace {

const std::string kMessage = "Interface utun3: handshake with peer 10.77.0.5:51820 completed in 18 ms";

std::string benchmarkDirectory;
int savedStandardOutput = -1;

void startLoggers(const benchmark::State&) {
    char pattern[] = "/tmp/quillmere-logbench-XXXXXX";
    benchmarkDirectory = mkdtemp(pattern);
    setenv("XDG_DATA_HOME", (benchmarkDirectory + "/data").c_str(), 1);
    unsetenv("QUILLMERE_DEBUG");
    QCoreApplication::setOrganizationName(QStringLiteral("Ombrel"));
    QCoreApplication::setApplicationName(QStringLiteral("Quillmere"));
    Logger::initialize(false);

    // The helper echoes every line to standard output; measure that write, but not the terminal behind it.
    std::fflush(stdout);
    savedStandardOutput = dup(STDOUT_FILENO);
    const int nullDevice = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(nullDevice, STDOUT_FILENO);
    close(nullDevice);
    CoreLogger::setLogDirectory(benchmarkDirectory + "/helper");
    CoreLogger::init(true);
}

void stopLoggers(const benchmark::State&) {
    CoreLogger::shutdown();
    Logger::shutdown();
    std::cout.flush();
    dup2(savedStandardOutput, STDOUT_FILENO);
    close(savedStandardOutput);
    std::filesystem::remove_all(benchmarkDirectory);
}

void BM_CoreLoggerInfo(benchmark::State& state) {
    for (auto _ : state) CoreLogger::info(kMessage, __FILE__, __LINE__);
    state.SetItemsProcessed(state.iterations());
}

void BM_LoggerInfo(benchmark::State& state) {
    const QString message = QString::fromStdString(kMessage);
    const QString sourceFile = QStringLiteral(__FILE__);
    for (auto _ : state) Logger::info(message, sourceFile, __LINE__);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CoreLoggerInfo)->Setup(startLoggers)->Teardown(stopLoggers)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_LoggerInfo)->Setup(startLoggers)->Teardown(stopLoggers)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
