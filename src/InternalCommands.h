#pragma once

#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

// The commands of the program's command line that do one job and end the process: how the program
// reaches privileged work (it relaunches itself elevated with them) and how installation hooks reach it.
class InternalCommands {
public:
    struct Environment {
        std::string executablePath;
        std::function<void(std::chrono::milliseconds)> sleep;

        static Environment system();
    };

    static constexpr const char* kInstallService = "--install-service";
    static constexpr const char* kNatCheck = "--winnat-check";
    static constexpr const char* kNatRestart = "--winnat-restart";
    static constexpr const char* kAttemptRemediation = "--attempt-remediation";
    static constexpr const char* kAutoInstall = "--auto-install";
    static constexpr const char* kInstallHook = "--veloapp-install";
    static constexpr const char* kObsoleteHook = "--veloapp-obsolete";
    static constexpr const char* kUpdatedHook = "--veloapp-updated";
    static constexpr const char* kUninstallHook = "--veloapp-uninstall";
    static constexpr const char* kHelperName = "QuillmereHelper";
    static constexpr const char* kFormerProgramName = "QuillmereDesktop";
    static constexpr auto kUninstallSettleTime = std::chrono::seconds(3);

    // arguments without the program name. Absent when the first argument names no command.
    static std::optional<int> run(const QStringList& arguments, const Environment& environment);

private:
    static int installService(const Environment& environment);
    static int natCheck(const QStringList& arguments);
    static int natRestart();
    static int installHook(const QString& version, const Environment& environment);
    static int obsoleteHook(const QString& version);
    static int updatedHook(const QString& version, const Environment& environment);
    static int uninstallHook(const QStringList& arguments, const Environment& environment);
    static void terminateInstalledProcesses(const std::string& executablePath);
};
