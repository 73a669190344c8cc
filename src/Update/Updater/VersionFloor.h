#pragma once

#include <QString>

// An update never goes back: a package must name its version, and that version must not be older than the
// program installed now (a known fault of an old version must not return). Empty when the package may be
// applied, else why not.
QString checkVersionFloor(const QString& packageVersion, const QString& installedProgramPath);
