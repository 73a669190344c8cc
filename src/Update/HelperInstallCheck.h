#pragma once

#include <QString>

// The helper runs as root, but a per-user install (a program in ROOT/current/ with the updater at ROOT/Update)
// belongs to the user: a helper from there is installed only when the maker signed it. Empty when the helper
// may be installed, else why not.
QString checkHelperMayBeInstalled(const QString& programFolder, const QString& helperPath);
