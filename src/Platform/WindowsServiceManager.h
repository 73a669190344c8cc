#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Platform/ElevationRefusal.h"

// Installs, checks, starts, stops and removes the helper service. The helper binary is copied into a
// directory only root can change and registered as a systemd unit; its SHA-256 is kept as a machine-wide
// value and checked before the service is started. Where systemd is not PID 1 the installed daemon is
// started directly and counts as running while its socket answers. Every step is logged; callers rely
// on the boolean results only.
class WindowsServiceManager {
public:
    // binaryPath is the helper shipped beside the program; what gets registered is always its installed copy.
    static bool InstallService(const std::string& binaryPath);
    // restartedExisting (may be null) tells whether the old service was started again after a failed removal.
    static bool ReinstallService(const std::string& binaryPath, bool* restartedExisting = nullptr);
    static bool IsServiceInstalled();
    // True when the service is missing, registered with another binary, or its stored hash differs from
    // the hash of expectedBinaryPath (the helper shipped beside the program).
    static bool NeedsUpdate(const std::string& expectedBinaryPath);
    static bool EnsureServiceRunning();
    static bool StopService();
    static bool UninstallService();
    // Lets the members of the helper's group start, stop and restart the helper without an administrator (a polkit
    // rule, HelperServicePolkitRule). Needs root.
    static bool ConfigureUserPermissions();
    static std::string GetServiceBinaryPath();
    // 64 lower-case hex digits; empty when the file cannot be read.
    static std::string ComputeFileHash(const std::string& filePath);
    static bool StoreBinaryHash(const std::string& hash);
    static std::string ReadStoredBinaryHash();

    // Elevation, the quillmere:// URL scheme and the machine restart (WindowsServiceManager_Elevation.cpp).
    static constexpr const char* kElevatorVariable = "QUILLMERE_ELEVATOR";
    static constexpr const char* kDesktopFileName = "quillmere.desktop";
    static constexpr const char* kUrlSchemeMimeType = "x-scheme-handler/quillmere";

    // The line the helper installer writes on its output once it runs as root, before its work.
    static constexpr const char* kStartedAsRootLine = "quillmere-helper-installer: started as root";
    // Where an elevated run's time limit starts: with the elevator, or once the program has written
    // kStartedAsRootLine. pkexec asks for approval inside the run, and a person takes the time they take.
    enum class ElevatedLimit { FromStart, FromStartedAsRoot };

    static bool IsRunningElevated();
    static bool CanRequestElevation();
    // Runs the program as root through pkexec (directly when already root). True when it ran to its end,
    // whatever its exit code (written through exitCode); false when refused (why through refusal), not started or
    // timed out (a child still running at the limit is killed; one that runs as root through the elevator, which
    // this process may not signal, is left running, the call returns at the limit and its end is logged when it
    // comes). A limit below 1 waits without end.
    static bool RunElevated(const std::string& program, const std::vector<std::string>& arguments, int* exitCode,
                            long long timeoutMs, ElevationRefusal* refusal = nullptr,
                            ElevatedLimit limit = ElevatedLimit::FromStart);
    static bool RelaunchElevated(const std::vector<std::string>& arguments);
    // The desktop entry that opens quillmere:// links with the program, registered through xdg-mime.
    static bool RegisterUrlProtocol(const std::string& executablePath);
    static bool UnregisterUrlProtocol();
    static bool IsUrlProtocolRegistered();
    static std::string DesktopEntryPath();
    static std::string RenderDesktopEntry(const std::string& executablePath);
    // The Exec value that starts the program: its path, quoted and escaped only where desktop entries need it.
    static std::string DesktopExecPath(const std::string& executablePath);
    // Tests replace the restart so that it never reaches the machine; an empty hook restores the real one.
    using RestartHook = std::function<bool(const std::string& message)>;
    static void SetRestartHook(RestartHook hook);
    static bool InitiateSystemRestart(const std::string& message);
};
