#pragma once

#include <optional>
#include <string>
#include <vector>

// The work the program asks root for besides installing the helper: the kernel NAT's set-up, the restart it may
// need, and removing the helper service at uninstallation. Root runs it only from the installer beside the
// installed helper (root's alone), never from a program the person can change; root running the program's own
// internal commands by hand does the same.
namespace ElevatedCommands {

inline constexpr char kNatCheck[] = "--winnat-check";
inline constexpr char kNatRestart[] = "--winnat-restart";
inline constexpr char kAttemptRemediation[] = "--attempt-remediation";
inline constexpr char kAutoInstall[] = "--auto-install";
inline constexpr char kUninstallHook[] = "--veloapp-uninstall";
// Marks the uninstall hook's elevated half: "--veloapp-uninstall VERSION --elevated".
inline constexpr char kElevatedOption[] = "--elevated";

// The kernel NAT's checks, with remediation when options ask for it; the exit code is the status number.
int natCheck(const std::vector<std::string>& options);
// Restarts the machine; 0 when the restart was initiated, else 1.
int natRestart();
// Removes the helper service, then undoes its changes to the machine (undoNetworkChanges). Needs root.
void removeHelperService();
// Undoes what a helper changed on the machine and left on record, whether it stopped cleanly or died: its kernel
// NAT rules (and their table when nothing else is in it), IP forwarding back to the value recorded before it was
// turned on, the ports it reserved, the recorded endpoint routes, the DNS rule; in that order, each logged, a
// failure warned and the next still taken. Needs root.
void undoNetworkChanges();

// The arguments (as they come after the program's name) name one of these commands, with no option it does not
// know.
bool names(const std::vector<std::string>& arguments);
// For the installer: runs the command the arguments name (as they come after the program's name), absent when they
// name none of these.
std::optional<int> run(const std::vector<std::string>& arguments);

}  // namespace ElevatedCommands
