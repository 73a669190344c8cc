#pragma once

#include <sys/types.h>

#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ElevatedCommands.h"

// The commands of the program's command line that do one job and end the process: how installation hooks reach
// the program, and privileged work when root runs the program itself. The program never relaunches itself as root
// for them once the helper is installed: the installer beside the helper runs them (ElevatedCommands).
class InternalCommands {
public:
    struct Environment {
        std::string executablePath;
        std::function<void(std::chrono::milliseconds)> sleep;

        static Environment system();
    };

    static constexpr const char* kInstallService = "--install-service";
    static constexpr const char* kNatCheck = ElevatedCommands::kNatCheck;
    static constexpr const char* kNatRestart = ElevatedCommands::kNatRestart;
    static constexpr const char* kAttemptRemediation = ElevatedCommands::kAttemptRemediation;
    static constexpr const char* kAutoInstall = ElevatedCommands::kAutoInstall;
    // The update framework's hook words. Our own updater replaced that framework and runs none of them: they stay
    // for a person or a package's scripts, and the installer runs the uninstall hook's root half.
    static constexpr const char* kInstallHook = "--veloapp-install";
    static constexpr const char* kObsoleteHook = "--veloapp-obsolete";
    static constexpr const char* kUpdatedHook = "--veloapp-updated";
    static constexpr const char* kUninstallHook = ElevatedCommands::kUninstallHook;
    static constexpr const char* kHelperName = "QuillmereHelper";
    static constexpr const char* kFormerProgramName = "QuillmereDesktop";
    static constexpr auto kUninstallSettleTime = std::chrono::seconds(3);

    // arguments without the program name: the first install ("--install-service", maybe "--repair"), the one
    // thing root runs this program for.
    static bool isInstallService(const std::vector<std::string>& arguments);
    // arguments without the program name. Absent when the first argument names no command.
    static std::optional<int> run(const QStringList& arguments, const Environment& environment);
    // An executable under the program's former file name beside it goes at every normal start (unless it is the
    // running program itself): an update from a version of that name may have left it.
    static void removeFormerProgram(const Environment& environment);

private:
    static int installService(const QStringList& arguments, const Environment& environment);
    static int installHook(const QString& version, const Environment& environment);
    static int obsoleteHook(const QString& version);
    static int updatedHook(const QString& version, const Environment& environment);
    static int uninstallHook(const QStringList& arguments, const Environment& environment);
    // Root's half of the uninstall hook, through the installer beside the helper; true when done or not needed.
    static bool removeHelperServiceElevated(const QString& version);
    static void terminateInstalledProcesses(const std::string& executablePath);
    // Root's part in taking the session of the user who asked off the machine; the rest is theirs to do.
    static void removeSessionOf(uid_t user);
};
