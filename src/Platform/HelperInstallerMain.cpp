// The installer beside the installed helper, root's alone: pkexec runs it (polkit action
// app.quillmere.install-helper) to install, update or repair the helper service from a program folder, whose
// files it installs only when the maker signed them, whoever owns them; and for the other work the
// program asks root for (ElevatedCommands), so that root never runs a program the person can change.
// Usage: quillmere-helper-installer [--repair] PROGRAM_FOLDER
//        quillmere-helper-installer --winnat-check [--attempt-remediation] | --winnat-restart
//        quillmere-helper-installer --veloapp-uninstall VERSION --elevated
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstring>

#include "Platform/ElevatedCommands.h"
#include "Platform/HelperInstall.h"
#include "Platform/WindowsServiceManager.h"
#include "Utils/Logger.h"

namespace {

constexpr char kUsage[] =
    "Usage: quillmere-helper-installer [--repair] PROGRAM_FOLDER | --winnat-check [--attempt-remediation] | "
    "--winnat-restart | --veloapp-uninstall VERSION --elevated";

int run(int argc, char** argv) {
    if (::geteuid() != 0) {
        Logger::error("The helper installer must be run by root (through pkexec)", QString(), 0);
        return HelperInstall::kFailed;
    }
    // The caller's time limit runs from here: what came before was the person approving the run.
    std::printf("%s\n", WindowsServiceManager::kStartedAsRootLine);
    std::fflush(stdout);
    if (const auto exitCode = ElevatedCommands::run({argv + 1, argv + argc})) return *exitCode;
    const bool repair = argc == 3 && std::strcmp(argv[1], HelperInstall::kRepairOption) == 0;
    if (argc != (repair ? 3 : 2)) {
        Logger::error(kUsage, QString(), 0);
        return HelperInstall::kFailed;
    }
    return repair ? HelperInstall::repair(argv[2]) : HelperInstall::installOrUpdate(argv[1]);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication::setOrganizationName("Ombrel");
    QCoreApplication::setApplicationName("Quillmere");
    QCoreApplication application(argc, argv);
    Logger::initialize(false);
    const int exitCode = run(argc, argv);
    Logger::shutdown();
    return exitCode;
}
