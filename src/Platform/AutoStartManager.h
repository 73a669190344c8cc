#pragma once

#include <QString>

// Starts the program when the user signs in to the desktop: an XDG autostart entry named after the
// application in the user's autostart folder, whose Exec line is the running program.
class AutoStartManager {
public:
    static QString entryPath();
    static bool isEnabled();
    static bool setEnabled(bool enabled);
};
