// The installer beside the installed helper, root's alone: pkexec runs it (polkit action
// app.quillmere.install-helper) to install, update or repair the helper service from a program folder, whose
// files it installs only when the maker signed them, each as the program it was signed as, whoever owns them; and
// for the other work the program asks root for (ElevatedCommands), so that root never runs a program the person
// can change. The caller chose its arguments and environment: both are checked and cleared before Qt or any other
// library reads them, and Qt is given no argument at all.
// Usage: quillmere-helper-installer [--repair] PROGRAM_FOLDER
//        quillmere-helper-installer --winnat-check [--attempt-remediation] | --winnat-restart
//        quillmere-helper-installer --veloapp-uninstall VERSION --elevated
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "Os/ElevatedStart.h"
#include "Platform/ElevatedCommands.h"
#include "Platform/HelperInstall.h"
#include "Platform/WindowsServiceManager.h"
#include "Utils/Logger.h"

namespace {

constexpr char kUsage[] =
    "Usage: quillmere-helper-installer [--repair] PROGRAM_FOLDER | --winnat-check [--attempt-remediation] | "
    "--winnat-restart | --veloapp-uninstall VERSION --elevated\n";

// A program folder is an absolute path; nothing that starts with '-' is one.
bool isProgramFolder(const std::string& argument) { return argument.starts_with('/'); }

bool isInstall(const std::vector<std::string>& arguments) {
    const bool repair = !arguments.empty() && arguments.front() == HelperInstall::kRepairOption;
    return arguments.size() == (repair ? 2u : 1u) && isProgramFolder(arguments.back());
}

int run(const std::vector<std::string>& arguments) {
    if (::geteuid() != 0) {
        Logger::error("The helper installer must be run by root (through pkexec)", QString(), 0);
        return HelperInstall::kFailed;
    }
    // The caller's time limit runs from here: what came before was the person approving the run.
    std::printf("%s\n", WindowsServiceManager::kStartedAsRootLine);
    std::fflush(stdout);
    if (const auto exitCode = ElevatedCommands::run(arguments)) return *exitCode;
    return arguments.front() == HelperInstall::kRepairOption ? HelperInstall::repair(arguments.back())
                                                             : HelperInstall::installOrUpdate(arguments.back());
}

}  // namespace

int main(int argc, char** argv) {
    Os::ElevatedStart::clearCallersEnvironment();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!isInstall(arguments) && !ElevatedCommands::names(arguments)) {
        std::fputs(kUsage, stderr);
        return HelperInstall::kFailed;
    }
    QCoreApplication::setOrganizationName("Ombrel");
    QCoreApplication::setApplicationName("Quillmere");
    int qtArgumentCount = 1;
    QCoreApplication application(qtArgumentCount, argv);
    Logger::initialize(false);
    const int exitCode = run(arguments);
    Logger::shutdown();
    return exitCode;
}
