#pragma once

#include <string>

// What a program that root runs for someone else (pkexec) does before anything else reads its environment or its
// arguments: the caller chose both, and a library reading them (Qt's plugin paths, the dynamic loader's and the
// locale's variables) would load the caller's code as root.
namespace Os::ElevatedStart {

// The home an elevated step takes in place of root's, when root itself names one (the tests do, so that nothing
// lands in root's own home). pkexec passes no QUILLMERE_ variable on, but sudo may keep the caller's environment
// (sudo -E, env_keep): root takes it only for a folder of root's own that nobody else may enter.
inline constexpr char kElevatedHomeVariable[] = "QUILLMERE_ELEVATED_HOME";

// The home for this process: as root, the folder kElevatedHomeVariable names when it is root's, with no group or
// world permission, on a path only root can change (Os::RootOnlyPath), else root's home from the user database;
// otherwise the folder named, or the account's home.
std::string home();

// Root, started by pkexec for another user.
bool forAnotherUser();

// Keeps of the environment only root's own set-up of this system (the QUILLMERE_ variables, which pkexec never
// passes on) and who asked (PKEXEC_UID, SUDO_UID); PATH becomes the system's, HOME home(). Everything else the
// caller may have passed (SHELL, LANG, LANGUAGE, LC_*, COLORTERM, DISPLAY, XAUTHORITY through pkexec; QT_*, LD_*
// otherwise) goes.
void clearCallersEnvironment();

}  // namespace Os::ElevatedStart
