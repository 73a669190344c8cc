#pragma once

#include <string>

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
    static std::string GetServiceBinaryPath();
    // 64 lower-case hex digits; empty when the file cannot be read.
    static std::string ComputeFileHash(const std::string& filePath);
    static bool StoreBinaryHash(const std::string& hash);
    static std::string ReadStoredBinaryHash();
};
