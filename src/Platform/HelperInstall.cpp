/*
 * Has two halves. The root half copies the shipped files into a staging folder, checks them there
 * and hands the staged helper to WindowsServiceManager to install or reinstall. The unelevated
 * half chooses which program pkexec starts: the installed installer when it is root's alone, the
 * caller's own program only while nothing of root's is installed, and otherwise none. Staging must
 * succeed before the service is touched, so a refused file leaves the running service as it was.
 */
#include "Platform/HelperInstall.h"

#include <filesystem>

#include "Os/RootOnlyPath.h"
#include "Platform/HelperServiceLocations.h"
#include "Platform/SystemNetworkState.h"
#include "Platform/WindowsServiceManager.h"
#include "Update/HelperInstallCheck.h"
#include "Update/MakerRevocationList.h"
#include "Utils/Logger.h"

namespace HelperInstall {
namespace {

constexpr const char* kHelperName = HelperServiceLocations::kServiceName;
constexpr char kInstallCommand[] = "--install-service";
constexpr char kProgramName[] = "Quillmere";

void logInfo(const QString& message) { Logger::info(message, QStringLiteral("main"), 0); }
void logWarning(const QString& message) { Logger::warning(message, QStringLiteral("main"), 0); }
void logError(const QString& message) { Logger::error(message, QStringLiteral("main"), 0); }

// The folder under root's own state where an install checks its copies.
constexpr char kStagingFolderName[] = "staging";

// Installed are the copies that were checked, never the files in the program's folder read again.
bool stageHelperFiles(const std::string& programFolder, HelperInstallFiles& files) {
    const HelperServiceLocations locations = HelperServiceLocations::fromEnvironment();
    // The list kept from earlier installs lies in root's state folder, outside the program folder,
    // so the person's files cannot replace it.
    const QString keptRevocationList = QString::fromStdString(locations.stateDirectory) + QLatin1Char('/') +
                                       QLatin1String(UpdatePackageVerifier::kRevocationListName);
    std::string error;
    // An empty refusal means success throughout. The state folder is prepared first because
    // staging happens beneath it; if that fails, nothing is staged and the error becomes the
    // refusal.
    QString refusal =
        SystemNetworkState::prepareStateDirectory(locations.stateDirectory, error)
            ? files.stage(QString::fromStdString(programFolder), kHelperName,
                          {HelperServiceLocations::kWireGuardProgramName, HelperServiceLocations::kInstallerName},
                          QString::fromStdString(locations.installedBinaryPath()), keptRevocationList)
            : QString::fromStdString(error);
    // Logged before the refusal is looked at, so the notes appear whether or not staging
    // succeeded.
    if (const QString notes = files.notes(); !notes.isEmpty()) logWarning(notes);
    // Kept for root, so that a later install from any user's program refuses what this list revokes.
    if (refusal.isEmpty()) refusal = files.keepRevocationList(keptRevocationList);
    // Covers both a refused file and a revocation list that could not be kept: either one stops
    // the install.
    if (!refusal.isEmpty()) {
        logError(QStringLiteral("Failed to install service: %1").arg(refusal));
        return false;
    }
    return true;
}

HelperInstallFiles stagingFiles() {
    return HelperInstallFiles(QString::fromStdString(HelperServiceLocations::fromEnvironment().stateDirectory) +
                              QLatin1Char('/') + QLatin1String(kStagingFolderName));
}

// The first of root's installed files that exists (the helper, its installer, its unit), else empty.
std::string anythingInstalled() {
    const HelperServiceLocations locations = HelperServiceLocations::fromEnvironment();
    for (const std::string& path :
         {locations.installedBinaryPath(), locations.installedInstallerPath(), locations.unitFilePath()}) {
        std::error_code missing;
        // symlink_status does not follow links, so a dangling link counts as installed. So does a
        // path whose state cannot be read, since only a definite not_found passes; in doubt
        // runElevated then refuses to run the caller's program as root.
        if (std::filesystem::symlink_status(path, missing).type() != std::filesystem::file_type::not_found) {
            return path;
        }
    }
    return {};
}

}  // namespace

int installOrUpdate(const std::string& programFolder) {
    HelperInstallFiles files = stagingFiles();
    if (!stageHelperFiles(programFolder, files)) return kFailed;
    // This path leads to the checked copy, and both the staleness test and the install below use
    // it. files stays in scope until they are done.
    const std::string helperPath = files.stagedPath(kHelperName).toStdString();
    if (WindowsServiceManager::IsServiceInstalled()) {
        logInfo("Service exists - checking if update needed...");
        // A service that is up to date is not reinstalled, so running the command again does not
        // interrupt it; repair is the way to force a reinstall.
        if (WindowsServiceManager::NeedsUpdate(helperPath)) {
            if (!WindowsServiceManager::ReinstallService(helperPath)) {
                logError("Failed to reinstall service");
                return kFailed;
            }
            logInfo("Service reinstalled successfully");
        } else {
            logInfo("Service is already up to date");
        }
    } else {
        logInfo("Service does not exist - installing...");
        if (!WindowsServiceManager::InstallService(helperPath)) {
            logError("Failed to install service");
            return kFailed;
        }
        logInfo("Service installed successfully");
    }
    logInfo("Service installation command completed");
    return kDone;
}

bool reinstall(const std::string& programFolder, bool* serviceRestarted) {
    // Cleared first because staging can fail before ReinstallService gets to set it.
    if (serviceRestarted != nullptr) *serviceRestarted = false;
    HelperInstallFiles files = stagingFiles();
    if (!stageHelperFiles(programFolder, files)) return false;
    return WindowsServiceManager::ReinstallService(files.stagedPath(kHelperName).toStdString(), serviceRestarted);
}

std::string installedInstaller() {
    const std::string installer = HelperServiceLocations::fromEnvironment().installedInstallerPath();
    std::error_code missing;
    std::string reason;
    // A missing installer is the normal state before the first install and gives no warning; one
    // that exists but fails the check below does.
    if (!std::filesystem::exists(installer, missing)) return {};
    if (!Os::RootOnlyPath::check(installer, reason)) {
        logWarning(
            QStringLiteral("The installed helper installer is not used: %1").arg(QString::fromStdString(reason)));
        return {};
    }
    return installer;
}

int repair(const std::string& programFolder) {
    bool restarted = false;
    // The restarted flag counts only after a failure: success gives 0, a failure with the old
    // service running again 2, any other failure 1.
    return reinstall(programFolder, &restarted) ? kDone : restarted ? kFailedOldServiceRestarted : kFailed;
}

bool runElevated(const std::string& programFolder, bool repair, int* exitCode, long long timeoutMs,
                 ElevationRefusal* refusal) {
    std::vector<std::string> arguments;
    // Has to come before the folder, as the installer takes its option first: "--repair /folder".
    if (repair) arguments.emplace_back(kRepairOption);
    if (const std::string installer = installedInstaller(); !installer.empty()) {
        arguments.push_back(programFolder);
        // The installer prints a line once it runs as root, and the time limit counts from there,
        // so a slow answer to the password prompt does not use it up.
        return WindowsServiceManager::RunElevated(installer, arguments, exitCode, timeoutMs, refusal,
                                                  WindowsServiceManager::ElevatedLimit::FromStartedAsRoot);
    }
    // Once root's programs were installed, root never runs the caller's: an installer that went missing or is no
    // longer root's alone is a fault for root to mend, not a reason to run this program instead.
    if (const std::string installed = anythingInstalled(); !installed.empty()) {
        logError(QStringLiteral("Nothing was run as root: %1 exists, but no installed helper installer of root's "
                                "alone; root must reinstall the helper")
                     .arg(QString::fromStdString(installed)));
        // exitCode and refusal are left untouched here, so a caller has to give them starting
        // values.
        return false;
    }
    // The first install: no program of root's exists yet, so root runs this one.
    logInfo("No installed helper installer yet; the program installs the helper itself");
    // Put in front of an eventual --repair, giving "--install-service --repair". The folder is no
    // argument here; it is part of the path of the program being run.
    arguments.insert(arguments.begin(), kInstallCommand);
    return WindowsServiceManager::RunElevated(programFolder + "/" + kProgramName, arguments, exitCode, timeoutMs,
                                              refusal);
}

// Unlike runElevated, this has no fallback to the caller's program: without an installed installer
// these commands are not run at all.
bool runElevatedCommand(const std::vector<std::string>& arguments, int* exitCode, long long timeoutMs) {
    const std::string installer = installedInstaller();
    if (installer.empty()) {
        logError(
            "Nothing was run as root: there is no installed helper installer of root's alone (install the helper "
            "first)");
        return false;
    }
    return WindowsServiceManager::RunElevated(installer, arguments, exitCode, timeoutMs, nullptr,
                                              WindowsServiceManager::ElevatedLimit::FromStartedAsRoot);
}

}  // namespace HelperInstall
