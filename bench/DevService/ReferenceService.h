#pragma once

#include <QString>

// The build of the service a benchmark's figures compare against (--reference-service=PATH, main's build say);
// empty: this build's alone.
QString& referenceService();

// The main of a benchmark that takes --reference-service=PATH: no other argument of its own.
int runBenchmarksWithReferenceService(int argc, char** argv);
