// The installer beside the installed helper, root's alone: pkexec runs it (polkit action
// app.quillmere.install-helper) to install, update or repair the helper service from a program folder, whose
// files it installs only when the maker signed them or only root can change them.
// Usage: quillmere-helper-installer [--repair] PROGRAM_FOLDER
#include <unistd.h>

#include <QCoreApplication>
#include <cstring>

#include "Platform/HelperInstall.h"
#include "Utils/Logger.h"

int main(int argc, char** argv) {
    QCoreApplication::setOrganizationName("Ombrel");
    QCoreApplication::setApplicationName("Quillmere");
    QCoreApplication application(argc, argv);
    Logger::initialize(false);
    const bool repair = argc == 3 && std::strcmp(argv[1], HelperInstall::kRepairOption) == 0;
    int exitCode = HelperInstall::kFailed;
    if (argc != (repair ? 3 : 2)) {
        Logger::error("Usage: quillmere-helper-installer [--repair] PROGRAM_FOLDER", QString(), 0);
    } else if (::geteuid() != 0) {
        Logger::error("The helper installer must be run by root (through pkexec)", QString(), 0);
    } else if (repair) {
        bool restarted = false;
        exitCode = HelperInstall::reinstall(argv[2], &restarted) ? HelperInstall::kDone
                   : restarted                                    ? HelperInstall::kFailedOldServiceRestarted
                                                                  : HelperInstall::kFailed;
    } else {
        exitCode = HelperInstall::installOrUpdate(argv[1]);
    }
    Logger::shutdown();
    return exitCode;
}
