#pragma once

#include <QString>

// The per-user install this program runs from: ROOT/current/ holds the program, ROOT/Update is the updater.
// Empty when the program does not run from such an install (a build folder).
QString installRootOfThisProgram();
