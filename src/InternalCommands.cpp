/*
 * Runs the one-shot jobs named on the command line and hands back the exit code for each. The
 * first argument alone picks the job in run, and an empty optional tells the caller that no job
 * was named. Uninstalling branches on privilege: an ordinary user clears their own data here and
 * asks for root only for the helper service, while an already elevated process does both halves
 * itself. Handlers take the executable's path and the sleep from the Environment they are given
 * and do not look them up.
 */
#include "InternalCommands.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <filesystem>
#include <thread>

#include "Os/ExecutableLocation.h"
#include "Os/ServiceControl.h"
#include "Platform/HelperInstall.h"
#include "Platform/HomeFileRemoval.h"
#include "Platform/UserDesktopEntries.h"
#include "Platform/WindowsServiceManager.h"
#include "Signalling/KeychainTokenStore.h"
#include "Signalling/SessionRemoval.h"
#include "Utils/Logger.h"

namespace {

// Five minutes (300000 / 1000 / 60), the limit handed to runElevatedCommand for root's half of the
// uninstall.
constexpr long long kElevatedUninstallTimeoutMs = 300000;

void logInfo(const QString& message) { Logger::info(message, QStringLiteral("main"), 0); }
void logWarning(const QString& message) { Logger::warning(message, QStringLiteral("main"), 0); }
void logError(const QString& message) { Logger::error(message, QStringLiteral("main"), 0); }

// Cuts at the last slash: "/opt/app/prog" gives "/opt/app", and "/prog" gives an empty string. A
// path without a slash comes back whole, so a caller that needs a real folder has to rule that out
// first.
std::string directoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

}  // namespace

void InternalCommands::removeFormerProgram(const Environment& environment) {
    const std::string& executablePath = environment.executablePath;
    // directoryOf would return a bare file name as if it were a folder. An empty path leaves here
    // too.
    if (executablePath.find('/') == std::string::npos) return;
    // When the running program itself bears the former name, the path built below would be its own
    // file.
    if (QFileInfo(QString::fromStdString(executablePath)).fileName() == kFormerProgramName) return;
    const QString former = QString::fromStdString(directoryOf(executablePath)) + "/" + kFormerProgramName;
    const QFileInfo info(former);
    if (!info.exists() || info.isDir()) return;
    logInfo("Found old QuillmereDesktop, attempting to delete...");
    if (QFile::remove(former)) {
        logInfo("Successfully deleted old QuillmereDesktop");
    } else {
        logWarning(QStringLiteral("Failed to delete old QuillmereDesktop. Error: %1").arg(errno));
    }
}

// The values of the real process; its sleep blocks the calling thread. Callers may hand run
// another Environment to replace either.
InternalCommands::Environment InternalCommands::Environment::system() {
    return {Os::ExecutableLocation::path(),
            [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

std::optional<int> InternalCommands::run(const QStringList& arguments, const Environment& environment) {
    if (arguments.isEmpty()) return std::nullopt;
    const QString command = arguments.first();
    // value(1) gives an empty string when there is no second argument, so a hook called without a
    // version still runs.
    const QString version = arguments.value(1);
    if (command == kInstallService) return installService(arguments, environment);
    if (command == kNatCheck) {
        std::vector<std::string> options;
        for (const QString& option : arguments.mid(1)) options.push_back(option.toStdString());
        return ElevatedCommands::natCheck(options);
    }
    if (command == kNatRestart) return ElevatedCommands::natRestart();
    if (command == kInstallHook) return installHook(version, environment);
    if (command == kObsoleteHook) return obsoleteHook(version);
    if (command == kUpdatedHook) return updatedHook(version, environment);
    if (command == kUninstallHook) return uninstallHook(arguments, environment);
    return std::nullopt;
}

// Stricter than run: a single wrong or extra argument makes this false, whereas installService
// takes anything but the repair option as a plain install. The sizes are compared first, so
// front() is not reached with an empty list.
bool InternalCommands::isInstallService(const std::vector<std::string>& arguments) {
    return (arguments.size() == 1 || (arguments.size() == 2 && arguments.back() == HelperInstall::kRepairOption)) &&
           arguments.front() == kInstallService;
}

int InternalCommands::installService(const QStringList& arguments, const Environment& environment) {
    logInfo("Internal command: install-service");
    const bool repair = arguments.value(1) == HelperInstall::kRepairOption;
    if (!WindowsServiceManager::IsRunningElevated()) {
        logError("--install-service must be run elevated");
        return 1;
    }
    // directoryOf would turn an empty path into an empty program folder for the installer.
    if (environment.executablePath.empty()) {
        logError("Failed to get module file name");
        return 1;
    }
    // The first install: later ones run the installer this one puts beside the helper.
    const std::string programFolder = directoryOf(environment.executablePath);
    return repair ? HelperInstall::repair(programFolder) : HelperInstall::installOrUpdate(programFolder);
}

int InternalCommands::installHook(const QString& version, const Environment& environment) {
    logInfo(QStringLiteral("Velopack install hook called (version: %1)").arg(version));
    if (!environment.executablePath.empty()) {
        // A failed registration is only logged; the hook still returns 0.
        if (WindowsServiceManager::RegisterUrlProtocol(environment.executablePath)) {
            logInfo("URL protocol handler registered successfully");
        } else {
            logWarning("Failed to register quillmere:// URL protocol handler");
        }
    }
    logInfo("Velopack install hook completed");
    return 0;
}

int InternalCommands::obsoleteHook(const QString& version) {
    logInfo(QStringLiteral("Velopack obsolete hook called (old version: %1)").arg(version));
    logInfo("Pre-update - no action needed (services will update on next launch if needed)");
    logInfo("Velopack obsolete hook completed");
    return 0;
}

int InternalCommands::updatedHook(const QString& version, const Environment& environment) {
    logInfo(QStringLiteral("Velopack updated hook called (new version: %1)").arg(version));
    // The service is left alone here because MainApp::checkHelperService compares it at the next
    // start.
    logInfo("Post-update - service will be checked and updated on next launch");
    removeFormerProgram(environment);
    logInfo("Velopack updated hook completed");
    return 0;
}

int InternalCommands::uninstallHook(const QStringList& arguments, const Environment& environment) {
    const QString version = arguments.value(1);
    logInfo(QStringLiteral("Velopack uninstall hook called (version: %1)").arg(version));
    if (!WindowsServiceManager::IsRunningElevated()) {
        // The user's own entries, session and copies of the program go as that user; root's half runs in the
        // installer beside the helper, never in this program, which the user can change.
        UserDesktopEntries::removeOwn();
        SessionRemoval::removeFromThisMachine();
        // The user's entries and session are already gone at this point. If root's half fails or
        // is declined, the hook returns 1 and running copies of the program are not ended.
        if (!removeHelperServiceElevated(version)) return 1;
        terminateInstalledProcesses(environment.executablePath);
        logInfo("Velopack uninstall hook completed");
        return 0;
    }
    ElevatedCommands::removeHelperService();
    terminateInstalledProcesses(environment.executablePath);
    logInfo("Waiting for processes to fully terminate...");
    // SIGTERM only asks a process to end and kill does not wait for it, so the copies get three
    // seconds to close before the entries and the session are removed below.
    environment.sleep(kUninstallSettleTime);
    // Elevated from the start, the entries and the session are those of the user who asked through pkexec or sudo,
    // or root's own.
    if (const auto user = UserDesktopEntries::askingUser()) {
        UserDesktopEntries::removeForUser(*user);
        removeSessionOf(*user);
    } else {
        UserDesktopEntries::removeOwn();
        SessionRemoval::removeFromThisMachine();
    }
    logInfo("Velopack uninstall hook completed");
    return 0;
}

// The file the session was kept in when no keyring answered, in the default data folder below the user's home. Their
// keyring answers only on their own session bus, and a locked one asks them for its password: root does not act
// as them there, and says what they can do.
void InternalCommands::removeSessionOf(uid_t user) {
    // Without a known home only the file removal is skipped; the advice about the keyring is
    // logged either way.
    if (const auto home = HomeFileRemoval::homeOf(user)) {
        // Each folder below the home is passed as its own element. The organization and
        // application names come from this process, so they must equal those the user's own run
        // used, or the path misses the file.
        HomeFileRemoval::removeRegularFile(
            *home,
            {".local", "share", QCoreApplication::organizationName().toStdString(),
             QCoreApplication::applicationName().toStdString(), FileTokenStore::kFolderName},
            FileTokenStore::kFileName);
    }
    logWarning(QStringLiteral("The keyring of user %1 is reached only in their own session; %2")
                   .arg(user)
                   .arg(KeychainTokenStore::removalAdvice()));
}

bool InternalCommands::removeHelperServiceElevated(const QString& version) {
    // Either trace, an installed installer or a registered service, is enough to ask for root. The
    // prompt is spared only when both are absent.
    if (HelperInstall::installedInstaller().empty() && !WindowsServiceManager::IsServiceInstalled()) {
        logInfo("No helper service is installed; nothing to remove as root");
        return true;
    }
    logInfo("Not elevated - requesting elevation for service uninstallation...");
    // Starts at -1 so that a code that was never filled in counts as a failure.
    int exitCode = -1;
    // Success needs both a completed run and exit code 0; the code is looked at only after the
    // call has returned true.
    if (!HelperInstall::runElevatedCommand(
            {ElevatedCommands::kUninstallHook, version.toStdString(), ElevatedCommands::kElevatedOption}, &exitCode,
            kElevatedUninstallTimeoutMs) ||
        exitCode != 0) {
        logError("Elevated uninstallation failed or was cancelled");
        return false;
    }
    logInfo("Elevated uninstallation completed successfully");
    return true;
}

// Only copies of this very program are ended, found by their executable's full path: a process that merely
// shares the name (another build, another user's tool) is never touched.
void InternalCommands::terminateInstalledProcesses(const std::string& executablePath) {
    // With no path there is nothing to compare the processes with.
    if (executablePath.empty()) return;
    // This process usually runs from the same executable; without the exclusion it would signal
    // itself before the hook is finished.
    const pid_t self = ::getpid();
    std::error_code error;
    // With the error code passed in, a /proc that cannot be opened yields an empty range and no
    // exception, and no process is ended.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // /proc also holds entries such as "self" and "meminfo"; only names made of digits, such
        // as "1234", are processes and can be converted below.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self || Os::ServiceControl::processExecutable(pid) != executablePath) continue;
        logInfo(QStringLiteral("Found Quillmere process (PID: %1), terminating...").arg(pid));
        // A result of 0 means the signal was sent; the process may still be closing. One that
        // ended since the comparison makes kill fail, which is logged, and the loop goes on.
        if (::kill(pid, SIGTERM) == 0) {
            logInfo("Quillmere terminated successfully");
        } else {
            logWarning(QStringLiteral("Failed to terminate Quillmere. Error: %1").arg(errno));
        }
    }
}
