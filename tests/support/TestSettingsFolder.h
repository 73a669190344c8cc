#pragma once

#include <QString>

// Where a test process's user settings store lives. QSettings keeps the folder it was last given for the rest of
// the process, also once that folder is removed, and a later write makes it again: whoever points it elsewhere
// points it back when done.
namespace TestSettingsFolder {

// Points the user settings store (both formats) at folder and returns the folder it pointed at before; empty
// when no test had pointed it anywhere, which restore() takes as the store the environment names.
QString use(const QString& folder);
void restore(const QString& previous);

}  // namespace TestSettingsFolder
