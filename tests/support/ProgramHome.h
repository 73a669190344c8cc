#pragma once

#include <QTemporaryDir>

// A test program's configuration, cache and data folders for its whole run, never the person's: what its cases
// save outside a home of their own (the theme, the screens' choices, Qt Quick's compiled scenes) goes there and
// is gone when the program ends. Made in main before the application object, so that it outlives it.
class ProgramHome {
public:
    ProgramHome();
    ProgramHome(const ProgramHome&) = delete;
    ProgramHome& operator=(const ProgramHome&) = delete;

private:
    QTemporaryDir folder;
};
