#pragma once

#include <string>
#include <vector>

#include "Platform/ElevationRefusal.h"

// Installs or repairs the helper service from the helper, its WireGuard program and the installer shipped in a
// program folder: copies read once and checked (HelperInstallFiles), the maker's signature required of every one,
// whoever owns it. Root runs it in two ways. The first install, while no root-owned program
// exists yet, runs the person's own program with --install-service; every later install and repair runs the
// installer beside the installed helper (root's alone, named by a polkit action) with the program folder. So does
// all other work the program asks root for (ElevatedCommands).
namespace HelperInstall {

// The installer's exit codes: done; failed; a repair failed but the old service runs again.
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kFailedOldServiceRestarted = 2;
// The installer's option for a reinstall whether or not the service is stale.
inline constexpr char kRepairOption[] = "--repair";

// Installs when the service is missing, reinstalls when it is stale. Needs root.
int installOrUpdate(const std::string& programFolder);
// Reinstalls the service. Needs root.
bool reinstall(const std::string& programFolder, bool* serviceRestarted);
// reinstall as an exit code: done, failed, or failed with the old service running again.
int repair(const std::string& programFolder);

// The installed installer when it is root's alone, else empty.
std::string installedInstaller();
// From the unelevated program: runs the installed installer through pkexec with programFolder, or, before any of
// root's files was installed, the program Quillmere of programFolder with --install-service (and --repair); with
// root's files but no installer of root's alone, nothing. exitCode gets one of the codes above; refusal, why pkexec
// ran nothing.
bool runElevated(const std::string& programFolder, bool repair, int* exitCode, long long timeoutMs,
                 ElevationRefusal* refusal = nullptr);
// From the unelevated program: runs the installed installer through pkexec with the arguments of an elevated
// command (ElevatedCommands). False, and nothing run, when there is no installer of root's alone.
bool runElevatedCommand(const std::vector<std::string>& arguments, int* exitCode, long long timeoutMs);

}  // namespace HelperInstall
