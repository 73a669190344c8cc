// One operation on the helper service, as the program runs it, for a test that runs it inside a booted systemd:
// exits 0 when it succeeded. The log goes to standard error.
#include <string>

#include "Platform/WindowsServiceManager.h"

int main(int argc, char** argv) {
    const std::string operation = argc > 1 ? argv[1] : "";
    if (operation == "install" && argc == 3) return WindowsServiceManager::InstallService(argv[2]) ? 0 : 1;
    if (argc != 2) return 2;
    if (operation == "start") return WindowsServiceManager::EnsureServiceRunning() ? 0 : 1;
    if (operation == "stop") return WindowsServiceManager::StopService() ? 0 : 1;
    if (operation == "uninstall") return WindowsServiceManager::UninstallService() ? 0 : 1;
    return 2;
}
