/*
 * Keeps the path of an optional second service build, set from the command line before any
 * benchmark runs, and lists the builds to measure from it.
 */
#include "ReferenceService.h"

#include <benchmark/benchmark.h>

#include <cstdio>

QString& referenceService() {
    static QString path;
    return path;
}

std::vector<std::pair<std::string, QString>> buildsToMeasure(const QString& thisBuild) {
    std::vector<std::pair<std::string, QString>> builds;
    if (!referenceService().isEmpty()) builds.emplace_back("before", referenceService());
    builds.emplace_back("after", thisBuild);
    return builds;
}

int runBenchmarksWithReferenceService(int argc, char** argv) {
    // Removes the library's own flags from argv and lowers argc, so the loop below sees only what
    // is left. If the option is repeated, the last path wins.
    benchmark::Initialize(&argc, argv);
    const QString option = QStringLiteral("--reference-service=");
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (!argument.startsWith(option)) {
            fprintf(stderr, "unknown argument %s; --reference-service=PATH names the build to compare against\n",
                    argv[i]);
            return 2;
        }
        referenceService() = argument.mid(option.size());
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
