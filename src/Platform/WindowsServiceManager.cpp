/*
 * Installs, checks, starts, stops and removes a helper daemon on Linux, using systemd when it is
 * running and direct process control when it is not. Installing copies the shipped programs into a
 * root-only place, writes the unit and the polkit rule, records hashes in a state file and then
 * starts the helper. A start compares the installed binary with the recorded hash, so the hash
 * must be stored first. No state is kept in memory: each operation reads the locations from the
 * environment and looks at the files, the socket or systemd again.
 */
#include "Platform/WindowsServiceManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Os/AtomicFile.h"
#include "Os/CommandRunner.h"
#include "Os/DetachedStart.h"
#include "Os/DirectoryCreator.h"
#include "Os/RootOnlyPath.h"
#include "Os/ServiceControl.h"
#include "Os/StateFile.h"
#include "Os/SystemToolPath.h"
#include "Platform/FileSha256.h"
#include "Platform/HelperAccessGroup.h"
#include "Platform/HelperInstallerAction.h"
#include "Platform/HelperServiceLocations.h"
#include "Platform/HelperServicePolkitRule.h"
#include "Platform/HelperServiceUnit.h"
#include "Platform/ServiceStopWait.h"
#include "Platform/SystemNetworkState.h"
#include "Platform/WireGuardProgramRecord.h"
#include "Utils/Logger.h"

namespace {

// StoreBinaryHash writes this key and ReadStoredBinaryHash reads it; a changed name would make
// existing installations look as if no hash were recorded.
constexpr const char* kBinaryHashKey = "ServiceBinaryHash";
constexpr mode_t kDirectoryMode = 0755;
// Only root may change the installed programs; everyone may read them, as the program checks the helper's hash
// before it starts the service for a member of the helper's group.
constexpr mode_t kBinaryMode = 0755;
// Also used for the polkit rule and the polkit action, which like the unit are read by others but
// never executed.
constexpr mode_t kUnitFileMode = 0644;
// Shortens the hash for log lines only: 16 of the 64 hexadecimal digits of a SHA-256. Comparisons
// use the full string.
constexpr std::size_t kHashPreviewCharacters = 16;
// 65536 bytes. A larger unit file is treated as having no readable binary path, so NeedsUpdate
// asks for an update and a start is refused.
constexpr std::size_t kMaxUnitFileBytes = std::size_t{64} * 1024;
constexpr std::chrono::milliseconds kReinstallPauseMs{500};
// Bounds each single systemctl call. Waiting for the helper to stop has a separate limit in
// ServiceStopWait.
constexpr std::chrono::seconds kSystemctlLimit{30};

void logInfo(const QString& message) { Logger::info(message, QString(), 0); }
void logWarning(const QString& message) { Logger::warning(message, QString(), 0); }
void logError(const QString& message) { Logger::error(message, QString(), 0); }

QString text(const std::string& value) { return QString::fromStdString(value); }

// Tests the effective user, which is what decides whether the files and processes below can be
// changed.
bool runsAsRoot() { return ::geteuid() == 0; }

// Needs at least one argument, because the failure message names the first. The error is set only
// on failure, whereas output, when asked for, is filled after the command returns even if it
// failed.
bool runSystemctl(const std::vector<std::string>& arguments, std::string& error, std::string* output = nullptr) {
    const std::string systemctl = Os::SystemToolPath::resolve("systemctl");
    if (systemctl.empty()) {
        error = "systemctl is not installed in a system directory";
        return false;
    }
    std::vector<std::string> argv{systemctl};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Os::CommandOptions options;
    options.timeout = kSystemctlLimit;
    const auto result = Os::CommandRunner::run(argv, options);
    if (output != nullptr) *output = result.output;
    if (result.succeeded()) return true;
    error = "systemctl " + arguments.front() + ": " + result.describe() + " " + result.output;
    return false;
}

std::optional<std::string> readFile(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file is
    // reported as unreadable. An empty helper binary therefore stops the installation here.
    if (!file || !(content << file.rdbuf())) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    return content.str();
}

std::string hashPreview(const std::string& hash) { return hash.substr(0, kHashPreviewCharacters) + "..."; }

// A directory that only root can change, created when missing.
bool prepareRootDirectory(const std::string& path, std::string& error) {
    // Creation comes first because the check needs an existing path; it also covers a directory
    // that was already there with other owners or permissions.
    return Os::DirectoryCreator::createPath(path, kDirectoryMode, "", error) && Os::RootOnlyPath::check(path, error);
}

std::string shippedBeside(const std::string& binaryPath, const char* name) {
    // Swaps the file name and keeps the directory: for /opt/app/helper and the name tool the
    // result is /opt/app/tool.
    return (std::filesystem::path(binaryPath).parent_path() / name).string();
}

std::string shippedWireGuardProgram(const std::string& binaryPath) {
    return shippedBeside(binaryPath, HelperServiceLocations::kWireGuardProgramName);
}

// The helper starts its WireGuard program from its own directory; without it there, it falls back to
// the system's wireguard-go, which cannot answer STUN requests through the tunnel. The hash is of the bytes
// read once and written, empty when none is shipped.
bool installWireGuardProgram(const HelperServiceLocations& locations, const std::string& binaryPath, std::string& hash,
                             std::string& error) {
    const std::string shipped = shippedWireGuardProgram(binaryPath);
    // Cleared first, so a return of true with an empty hash means "none shipped", and a failed
    // copy leaves no hash from earlier either.
    hash.clear();
    std::error_code ignored;
    // With an error code passed in, exists returns false on a lookup error instead of throwing, so
    // such an error counts as not shipped.
    if (!std::filesystem::exists(shipped, ignored)) {
        logWarning(QStringLiteral("No %1 beside the helper; the installed helper will use the system's wireguard-go.")
                       .arg(text(shipped)));
        return true;
    }
    const auto program = readFile(shipped, error);
    if (!program || !Os::AtomicFile::write(locations.installedWireGuardProgramPath(), *program, kBinaryMode, error)) {
        return false;
    }
    // Set only after the write succeeded. InstallService records it later, and NeedsUpdate
    // compares it with the program shipped beside the new helper.
    hash = sha256Hex(*program);
    return true;
}

// The installer that pkexec runs for later installs and repairs, with the polkit action that names it. A helper
// shipped without one keeps the installed installer, if any.
bool installInstaller(const HelperServiceLocations& locations, const std::string& binaryPath, std::string& error) {
    const std::string shipped = shippedBeside(binaryPath, HelperServiceLocations::kInstallerName);
    std::error_code ignored;
    if (!std::filesystem::exists(shipped, ignored)) {
        logWarning(QStringLiteral("No %1 beside the helper; later installs run the program that asks for them.")
                       .arg(text(shipped)));
        return true;
    }
    const auto installer = readFile(shipped, error);
    // The steps run left to right and stop at the first failure. The installer is in place before
    // the action that names it is written, so polkit is not given an action for a program that
    // failed to copy.
    return installer && Os::AtomicFile::write(locations.installedInstallerPath(), *installer, kBinaryMode, error) &&
           prepareRootDirectory(locations.polkitActionDirectory, error) &&
           Os::AtomicFile::write(locations.installerActionPath(), HelperInstallerAction::render(locations),
                                 kUnitFileMode, error);
}

// polkitd reads its rules from a folder its package made (owned by its own account on Debian): the rule goes only
// into a real folder nobody else can write, in a place only root can change.
bool installPolkitRule(const HelperServiceLocations& locations, std::string& error) {
    if (!locations.isValid(error)) return false;
    const std::string& folder = locations.polkitRulesDirectory;
    struct stat status {};
    // lstat does not follow a symbolic link, so a link in place of the folder fails the directory
    // test below instead of being judged by its target.
    if (::lstat(folder.c_str(), &status) != 0) {
        error = folder + " is missing: polkit is not installed";
        return false;
    }
    // Group and other write bits together are 022. Mode 0755 leaves 0 and passes; mode 0775 leaves
    // 020 and is refused.
    if (!S_ISDIR(status.st_mode) || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = folder + " is not a folder that only its owner can change";
        return false;
    }
    // The root-only check is made on the parent, because the folder itself may belong to polkit's
    // account and would not pass it.
    return Os::RootOnlyPath::check(std::filesystem::path(folder).parent_path(), error) &&
           Os::AtomicFile::write(locations.polkitRulePath(), HelperServicePolkitRule::render(locations), kUnitFileMode,
                                 error);
}

// Carries the hashes from createService, which computes them, to InstallService, which records
// them. An empty wireGuardProgram means that none was shipped.
struct InstalledHashes {
    std::string helper;
    std::string wireGuardProgram;
};

// Copies the shipped helper into the install directory and registers it with systemd. The copies are
// hashed from the bytes read once, so what is recorded is what was installed.
bool createService(const HelperServiceLocations& locations, const std::string& binaryPath, InstalledHashes& hashes,
                   std::string& error) {
    if (!locations.isValid(error)) return false;
    const auto binary = readFile(binaryPath, error);
    if (!binary) return false;
    // Stores the hash in the caller's struct and names that same member locally, so the check
    // after copying compares with exactly what will be recorded.
    const std::string& hash = hashes.helper = sha256Hex(*binary);

    const std::string installed = locations.installedBinaryPath();
    if (!prepareRootDirectory(locations.installDirectory, error) ||
        !Os::AtomicFile::write(installed, *binary, kBinaryMode, error)) {
        return false;
    }
    // Reads the copy back from disk, so a write that reported success but left other content is
    // caught before a unit refers to it.
    if (WindowsServiceManager::ComputeFileHash(installed) != hash) {
        error = installed + " does not match " + binaryPath + " after copying";
        return false;
    }
    if (!installWireGuardProgram(locations, binaryPath, hashes.wireGuardProgram, error) ||
        !installInstaller(locations, binaryPath, error)) {
        return false;
    }
    // The programs are in place before the unit is written, and the unit before the link that
    // enables it, so a failure part way does not leave systemd a unit whose binary was never
    // copied.
    const std::string bootLinkDirectory = std::filesystem::path(locations.bootLinkPath()).parent_path();
    if (!prepareRootDirectory(locations.systemdUnitDirectory, error) ||
        !Os::AtomicFile::write(locations.unitFilePath(), HelperServiceUnit::render(locations), kUnitFileMode, error) ||
        !prepareRootDirectory(bootLinkDirectory, error)) {
        return false;
    }
    std::error_code linkError;
    // create_symlink fails when the name exists, so an old link is removed first. A missing link
    // is no error for remove, and linkError is overwritten by the next call, so only the creation
    // decides the outcome.
    std::filesystem::remove(locations.bootLinkPath(), linkError);
    // The target is relative to the link's own directory: ../ leads from there to the unit
    // directory. This holds as long as the link directory lies directly inside the unit directory.
    // Making the link by hand enables the unit even when systemd is not running.
    std::filesystem::create_symlink(std::string("../") + HelperServiceLocations::kUnitName, locations.bootLinkPath(),
                                    linkError);
    if (linkError) {
        error = "cannot enable the unit: " + linkError.message();
        return false;
    }
    // A running systemd keeps its loaded units until told to reload. Where it is not running there
    // is nothing to refresh, and the installation counts as complete.
    return !Os::ServiceControl::systemdIsRunning() || runSystemctl({"daemon-reload"}, error);
}

// What gets started must be the binary that was installed: in its root-only place, named by the unit,
// and with the hash recorded at installation.
bool verifyInstalledBinary(const HelperServiceLocations& locations, std::string& reason) {
    // The checks go from place to content: who can change the files, which binary the unit names,
    // then the hash. The first failure fills in the reason, which EnsureServiceRunning logs.
    const std::string installed = locations.installedBinaryPath();
    if (!locations.isValid(reason) || !Os::RootOnlyPath::check(installed, reason) ||
        !Os::RootOnlyPath::check(locations.unitFilePath(), reason)) {
        return false;
    }
    if (WindowsServiceManager::GetServiceBinaryPath() != installed) {
        reason = "the unit does not run " + installed;
        return false;
    }
    const std::string stored = WindowsServiceManager::ReadStoredBinaryHash();
    // A missing record must fail on its own: ComputeFileHash can give an empty string for a file
    // it cannot hash, and two empty strings would compare equal.
    if (stored.empty()) {
        reason = "no hash of the installed helper is stored";
        return false;
    }
    if (WindowsServiceManager::ComputeFileHash(installed) != stored) {
        reason = installed + " does not match its stored hash";
        return false;
    }
    return true;
}

// UninstallService passes Remove and ReinstallService passes Keep; the choice covers the installer
// together with its polkit action.
enum class Installer { Remove, Keep };

bool removeServiceFiles(const HelperServiceLocations& locations, Installer installer, std::string& error) {
    // The boot link comes before the unit it points to, so stopping between the two leaves a unit
    // that is merely not enabled, not a dangling link.
    std::vector<std::string> paths{locations.bootLinkPath(), locations.unitFilePath(), locations.installedBinaryPath(),
                                   locations.installedWireGuardProgramPath(), locations.polkitRulePath()};
    if (installer == Installer::Remove) {
        paths.push_back(locations.installedInstallerPath());
        paths.push_back(locations.installerActionPath());
    }
    std::error_code failure;
    for (const std::string& path : paths) {
        // Removing a file that does not exist is no error, so a half-finished installation can be
        // cleaned up and a failed removal can be repeated. The first real error ends the loop and
        // leaves the later paths untouched.
        std::filesystem::remove(path, failure);
        if (failure) {
            error = "cannot remove " + path + ": " + failure.message();
            return false;
        }
    }
    // The directories go only when nothing else lives in them.
    std::error_code notEmpty;
    // This remove deletes a directory only when it is empty. The resulting error is expected and
    // ignored, so a directory still in use does not fail the uninstall.
    std::filesystem::remove(std::filesystem::path(locations.bootLinkPath()).parent_path(), notEmpty);
    std::filesystem::remove(locations.installDirectory, notEmpty);
    if (Os::ServiceControl::systemdIsRunning() && !runSystemctl({"daemon-reload"}, error)) return false;
    // The helper's hash stays on record, as the install left it; the next install writes its own.
    return Os::StateFile(locations.stateFilePath()).remove(WireGuardProgramRecord::kHashKey, error);
}

bool waitUntilStopped(const ServiceStopWait::StatusQuery& query) {
    // The sleep is handed in as a function, so ServiceStopWait decides when to poll and how long
    // to wait, while the query decides what counts as stopped.
    const auto sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    if (!ServiceStopWait::waitUntilStopped(query, sleep)) {
        logError("Service did not stop within the timeout period.");
        return false;
    }
    logInfo("Service stopped successfully.");
    return true;
}

// A unit that failed has stopped too; one still deactivating has not.
ServiceStopWait::Status systemdServiceStatus() {
    std::string output;
    std::string error;
    // With --value, systemctl prints the bare state without the "ActiveState=" prefix, which is
    // what the comparison below relies on.
    if (!runSystemctl({"show", "--property=ActiveState", "--value", HelperServiceLocations::kUnitName}, error,
                      &output)) {
        return {false, false, error};
    }
    // Cuts the line ending: "inactive\n" becomes "inactive". Without a line break, find_first_of
    // gives npos and the whole output is kept. An empty answer matches neither state and counts as
    // not stopped.
    const std::string state = output.substr(0, output.find_first_of("\r\n"));
    return {true, state == "inactive" || state == "failed", {}};
}

// Used when systemd is not running, so there is no unit state to ask for; the process is found
// through the socket it serves.
bool stopDirectlyStartedDaemon(const HelperServiceLocations& locations) {
    int error = 0;
    const auto pid = Os::ServiceControl::socketServerProcess(locations.socketPath, error);
    // ENOENT means there is no socket file, ECONNREFUSED that a file exists but nobody listens on
    // it. Both mean that no helper is running; other errors leave the question open and fail.
    if (!pid && (error == ENOENT || error == ECONNREFUSED)) {
        logInfo("Service is already stopped.");
        return true;
    }
    if (!pid) {
        logError(QStringLiteral("Failed to query service status. Error: %1").arg(error));
        return false;
    }
    // Only the installed helper is signalled, never whatever else may hold the socket.
    const std::string executable = Os::ServiceControl::processExecutable(*pid);
    const std::string installed = locations.installedBinaryPath();
    // Linux appends " (deleted)" to a process's executable path once the file has been unlinked or
    // replaced. A helper still running from such a copy must be recognised too, or it could not be
    // stopped.
    if (executable != installed && executable != installed + " (deleted)") {
        logError(
            QStringLiteral("Failed to stop service. Error: process %1 on the socket is %2, not the installed helper")
                .arg(*pid)
                .arg(text(executable)));
        return false;
    }
    if (!Os::ServiceControl::sendTerminate(*pid)) {
        logError(QStringLiteral("Failed to stop service. Error: %1").arg(errno));
        return false;
    }
    // Copied into a plain value that the lambda captures, so each poll asks about the process that
    // was signalled and not about a later owner of the socket.
    const pid_t helper = *pid;
    return waitUntilStopped([helper] {
        return ServiceStopWait::Status{true, !Os::ServiceControl::processIsAlive(helper), {}};
    });
}

}  // namespace

// Needs root, and leaves an existing installation untouched while still returning true. Replacing
// a helper therefore goes through ReinstallService, which removes the unit first. A false result
// can also come after the files were written, when recording the WireGuard program or starting the
// helper fails.
bool WindowsServiceManager::InstallService(const std::string& binaryPath) {
    logInfo("Installing QuillmereHelper service...");
    if (!runsAsRoot()) {
        logError("Installing the helper service requires root.");
        return false;
    }
    if (IsServiceInstalled()) {
        logInfo("Service already exists. Skipping creation.");
        return true;
    }
    const auto locations = HelperServiceLocations::fromEnvironment();
    InstalledHashes hashes;
    std::string error;
    if (!createService(locations, binaryPath, hashes, error)) {
        logError(QStringLiteral("Failed to create service. Error: %1").arg(text(error)));
        return false;
    }
    logInfo("Service created successfully.");
    // Without the polkit rule the helper still works for root, so a failure is logged and the
    // installation goes on. The group grant below is treated the same way.
    if (!ConfigureUserPermissions()) logWarning("Failed to configure user-space permissions for service.");
    // Before the start: the helper looks its group up when it opens its socket.
    if (HelperAccessGroup::grant(locations.group, HelperAccessGroup::requestingUser(), error)) {
        logInfo(text(error));
    } else {
        logWarning(QStringLiteral("Failed to give the installing user access to the helper: %1").arg(text(error)));
    }
    // Stored before the start, which refuses a binary whose hash is not on record.
    if (StoreBinaryHash(hashes.helper)) {
        logInfo(QStringLiteral("Stored service binary hash: %1...")
                    .arg(text(hashes.helper.substr(0, kHashPreviewCharacters))));
    } else {
        logWarning("Failed to store service binary hash");
    }
    // The helper starts no WireGuard program but this one; with none shipped, it uses the system's.
    const Os::StateFile state(locations.stateFilePath());
    // An empty hash removes the record instead of storing an empty value, so a program from an
    // earlier installation is not still on record. Unlike the warnings above, a failure here ends
    // the installation before the helper starts.
    if (hashes.wireGuardProgram.empty()
            ? !state.remove(WireGuardProgramRecord::kHashKey, error)
            : !state.write(WireGuardProgramRecord::kHashKey, hashes.wireGuardProgram, error)) {
        logError(QStringLiteral("Failed to record the installed WireGuard program: %1").arg(text(error)));
        return false;
    }
    if (!EnsureServiceRunning()) {
        logError("Failed to start service after installation.");
        return false;
    }
    logInfo("QuillmereHelper service installed and started successfully.");
    return true;
}

namespace {

// A reinstall keeps the installer: only a signed one shipped with the new helper replaces it.
bool uninstall(Installer installer) {
    logInfo("Uninstalling QuillmereHelper service...");
    // Runs before the root check, since a user admitted by the polkit rule may stop the service
    // without being root. Such a call can stop the helper and still return false, which is one
    // reason why ReinstallService starts it again after a failed uninstall.
    if (!WindowsServiceManager::StopService())
        logWarning("Failed to stop service before uninstall. Continuing anyway...");
    if (!runsAsRoot()) {
        logError(QStringLiteral("Failed to open service for deletion: access denied (error %1). Removing the helper "
                                "service requires elevation.")
                     .arg(EACCES));
        return false;
    }
    const auto locations = HelperServiceLocations::fromEnvironment();
    std::error_code ignored;
    // Both the unit and the binary must be gone for there to be nothing to do. If only one is
    // left, the removal goes on and cleans up the rest.
    if (!WindowsServiceManager::IsServiceInstalled() &&
        !std::filesystem::exists(locations.installedBinaryPath(), ignored)) {
        logInfo("Service does not exist. Nothing to uninstall.");
        return true;
    }
    std::string error;
    if (!removeServiceFiles(locations, installer, error)) {
        logError(QStringLiteral("Failed to delete service. Error: %1").arg(text(error)));
        return false;
    }
    logInfo("Service uninstalled successfully.");
    return true;
}

}  // namespace

// Writes the polkit rule that goes with the unit. InstallService calls it as one of its steps, and
// it can be called alone to write the rule again.
bool WindowsServiceManager::ConfigureUserPermissions() {
    logInfo("Configuring service permissions for user-space start/stop...");
    std::string error;
    if (!installPolkitRule(HelperServiceLocations::fromEnvironment(), error)) {
        logError(QStringLiteral("Failed to write the polkit rule. Error: %1").arg(text(error)));
        return false;
    }
    logInfo("Service permissions configured successfully.");
    return true;
}

// Returns true only when the new helper was installed and started. When the uninstall fails, the
// result is false even if the old helper is brought back; restartedExisting, which may be null,
// tells the caller about that case.
bool WindowsServiceManager::ReinstallService(const std::string& binaryPath, bool* restartedExisting) {
    logInfo("Reinstalling service...");
    if (restartedExisting != nullptr) *restartedExisting = false;
    if (!uninstall(Installer::Keep)) {
        logError("Failed to uninstall existing service");
        // The failed uninstall may already have stopped the helper, so the old one is started
        // again if its unit, binary and hash are still intact.
        if (EnsureServiceRunning()) {
            logInfo("Requested a restart of the existing helper service after the failed repair");
            if (restartedExisting != nullptr) *restartedExisting = true;
        } else {
            logError("Could not restart the helper service after the failed repair");
        }
        return false;
    }
    std::this_thread::sleep_for(kReinstallPauseMs);
    // At this point the old unit and binary are gone, so a failure leaves no earlier helper to
    // return to, and restartedExisting stays false.
    if (!InstallService(binaryPath)) {
        logError("Failed to install new service");
        return false;
    }
    logInfo("Service reinstalled successfully");
    return true;
}

bool WindowsServiceManager::IsServiceInstalled() {
    std::error_code error;
    // The unit file alone decides, so the answer is the same with or without a running systemd. A
    // lookup error counts as not installed.
    return std::filesystem::is_regular_file(HelperServiceLocations::fromEnvironment().unitFilePath(), error);
}

// Every doubt is answered with true: a missing unit, an unreadable path, a failed hash or no
// record. Only a matching path, a matching helper hash and a matching WireGuard hash give false.
bool WindowsServiceManager::NeedsUpdate(const std::string& expectedBinaryPath) {
    if (!IsServiceInstalled()) {
        logInfo("Service does not exist - installation needed");
        return true;
    }
    const std::string configured = GetServiceBinaryPath();
    if (configured.empty()) {
        logWarning("Could not get service binary path - assuming update needed");
        return true;
    }
    // The unit must run the installed copy; paths are compared exactly, as the file system does.
    const std::string installed = HelperServiceLocations::fromEnvironment().installedBinaryPath();
    if (configured != installed) {
        logInfo(
            QStringLiteral("Service path mismatch. Current: %1 Expected: %2").arg(text(configured), text(installed)));
        return true;
    }
    // Compares the recorded hash with the new file, not with the installed copy. An installed copy
    // that was changed afterwards is not noticed here but by verifyInstalledBinary at the next
    // start.
    const std::string stored = ReadStoredBinaryHash();
    const std::string expected = ComputeFileHash(expectedBinaryPath);
    if (expected.empty()) {
        logWarning("Could not compute expected file hash - assuming update needed");
        return true;
    }
    if (stored.empty()) {
        logInfo("No stored service hash found - installation needed");
        return true;
    }
    if (stored == expected) {
        std::error_code ignored;
        const std::string shipped = shippedWireGuardProgram(expectedBinaryPath);
        // No shipped program and no record both become an empty string, so they match. A program
        // that is newly shipped, changed or no longer shipped makes the two sides differ and asks
        // for an update.
        const std::string shippedHash =
            std::filesystem::exists(shipped, ignored) ? ComputeFileHash(shipped) : std::string();
        const Os::StateFile state(HelperServiceLocations::fromEnvironment().stateFilePath());
        if (shippedHash != state.read(WireGuardProgramRecord::kHashKey).value_or("")) {
            logInfo("The WireGuard program beside the helper differs from the installed one");
            return true;
        }
        logInfo("Service is up to date (path and hash match)");
        return false;
    }
    logInfo(QStringLiteral("Service binary has changed (hash mismatch). Stored: %1 Expected: %2")
                .arg(text(hashPreview(stored)), text(hashPreview(expected))));
    return true;
}

// Succeeds at once when a helper already answers on the socket; the binary is verified only when a
// new start is needed. True after a start means that the start was accepted, as the socket is not
// probed again.
bool WindowsServiceManager::EnsureServiceRunning() {
    logInfo("Starting QuillmereHelper service...");
    const auto locations = HelperServiceLocations::fromEnvironment();
    if (!IsServiceInstalled()) {
        logError(QStringLiteral("Failed to open service. Error: %1").arg(ENOENT));
        return false;
    }
    // Zero means that the connection worked; any other value is the errno of the failed attempt.
    // Errors other than the two permission errors below lead to a start.
    const int probeError = Os::ServiceControl::socketConnectError(locations.socketPath);
    if (probeError == 0) {
        logInfo("Service is already running.");
        return true;
    }
    // The socket is there but not for this user: starting the service again would not let it in, and the
    // connection that follows tells why.
    if (probeError == EACCES || probeError == EPERM) {
        logInfo(QStringLiteral("Service is already running; its socket %1 refuses this user (permission denied).")
                    .arg(text(locations.socketPath)));
        return true;
    }
    std::string error;
    if (!verifyInstalledBinary(locations, error)) {
        logError(QStringLiteral("Refusing to start the helper service: %1").arg(text(error)));
        return false;
    }
    bool started = false;
    // With systemd, a user who is not root may try too, and polkit decides. Without it, the helper
    // is started directly as a detached process, which only root may do.
    if (Os::ServiceControl::systemdIsRunning()) {
        started = runSystemctl({"start", HelperServiceLocations::kUnitName}, error);
    } else if (!runsAsRoot()) {
        error =
            "systemd manages no services here (/run/systemd/system is missing), and without it only root can "
            "start the helper";
    } else {
        started = Os::startDetached(HelperServiceUnit::daemonCommand(locations), error);
    }
    if (!started) {
        logError(QStringLiteral("Failed to start service. Error: %1").arg(text(error)));
        return false;
    }
    logInfo("Service started successfully.");
    return true;
}

// A missing unit counts as stopped and gives true. Otherwise true is returned only once the helper
// was seen to be stopped, so uninstall can remove the files afterwards.
bool WindowsServiceManager::StopService() {
    logInfo("Stopping QuillmereHelper service...");
    if (!IsServiceInstalled()) {
        logInfo("Service does not exist. Nothing to stop.");
        return true;
    }
    if (!Os::ServiceControl::systemdIsRunning())
        return stopDirectlyStartedDaemon(HelperServiceLocations::fromEnvironment());
    const ServiceStopWait::Status status = systemdServiceStatus();
    // A failed query is not taken for "stopped": the call ends here without sending a stop.
    if (!status.queried) {
        logError(QStringLiteral("Failed to query service status. Error: %1").arg(text(status.error)));
        return false;
    }
    if (status.stopped) {
        logInfo("Service is already stopped.");
        return true;
    }
    // Without waiting in systemctl: the stop is watched here, with its own limit.
    std::string error;
    // With --no-block systemctl returns once the stop is queued, so its 30 second limit covers the
    // request and not the helper's shutdown.
    if (!runSystemctl({"stop", "--no-block", HelperServiceLocations::kUnitName}, error)) {
        logError(QStringLiteral("Failed to stop service. Error: %1").arg(text(error)));
        return false;
    }
    return waitUntilStopped(systemdServiceStatus);
}

bool WindowsServiceManager::UninstallService() { return uninstall(Installer::Remove); }

// Gives the path the unit file names, or an empty string when the file is missing, too large or
// unreadable. Callers treat empty as a mismatch, not as an error of its own.
std::string WindowsServiceManager::GetServiceBinaryPath() {
    const std::string unitFile = HelperServiceLocations::fromEnvironment().unitFilePath();
    std::error_code error;
    // The size is checked before any content is read: 65536 bytes are still accepted, 65537 are
    // not.
    const auto size = std::filesystem::file_size(unitFile, error);
    if (error || size > kMaxUnitFileBytes) return {};
    std::string readError;
    const auto unitText = readFile(unitFile, readError);
    return unitText ? HelperServiceUnit::binaryPathOf(*unitText) : std::string();
}

// Must give the same text form as sha256Hex does for bytes in memory, because createService and
// verifyInstalledBinary compare the two as strings.
std::string WindowsServiceManager::ComputeFileHash(const std::string& filePath) { return sha256HexOfFile(filePath); }

// The "registry" in the messages below is the state file on disk. Its directory is prepared first,
// since the first installation may find none.
bool WindowsServiceManager::StoreBinaryHash(const std::string& hash) {
    const auto locations = HelperServiceLocations::fromEnvironment();
    std::string error;
    if (!SystemNetworkState::prepareStateDirectory(locations.stateDirectory, error)) {
        logError(QStringLiteral("Failed to create/open registry key. Error: %1").arg(text(error)));
        return false;
    }
    if (!Os::StateFile(locations.stateFilePath()).write(kBinaryHashKey, hash, error)) {
        logError(QStringLiteral("Failed to write hash to registry. Error: %1").arg(text(error)));
        return false;
    }
    return true;
}

std::string WindowsServiceManager::ReadStoredBinaryHash() {
    // A missing record reads as an empty string, which NeedsUpdate takes as "install" and
    // verifyInstalledBinary as a reason to refuse the start.
    return Os::StateFile(HelperServiceLocations::fromEnvironment().stateFilePath()).read(kBinaryHashKey).value_or("");
}
