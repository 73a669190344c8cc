#pragma once

#include <QString>
#include <string>
#include <utility>
#include <vector>

// The build of the service a benchmark's figures compare against (--reference-service=PATH, main's build say);
// empty: this build's alone.
QString& referenceService();

// The main of a benchmark that takes --reference-service=PATH: no other argument of its own.
int runBenchmarksWithReferenceService(int argc, char** argv);

// The builds a run measures, by the name of their counters: "before" the reference (when one is named), then "after"
// this build's service at thisBuild.
std::vector<std::pair<std::string, QString>> buildsToMeasure(const QString& thisBuild);
