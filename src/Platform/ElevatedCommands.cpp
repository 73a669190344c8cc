#include "Platform/ElevatedCommands.h"

#include <algorithm>

#include "Os/StateFile.h"
#include "Platform/HelperServiceLocations.h"
#include "Platform/SystemNetworkState.h"
#include "Platform/WinNat.h"
#include "Platform/WindowsServiceManager.h"
#include "Utils/Logger.h"

namespace ElevatedCommands {
namespace {

void logInfo(const QString& message) { Logger::info(message, QStringLiteral("main"), 0); }
void logWarning(const QString& message) { Logger::warning(message, QStringLiteral("main"), 0); }

}  // namespace

int natCheck(const std::vector<std::string>& options) {
    const bool remediation = std::any_of(options.begin(), options.end(), [](const std::string& option) {
        return option == kAttemptRemediation || option == kAutoInstall;
    });
    logInfo(QStringLiteral("WinNAT eligibility check starting (attemptRemediation=%1)")
                .arg(remediation ? "true" : "false"));
    return WinNat::runCheckCommand(remediation);
}

int natRestart() {
    logInfo("WinNAT restart command received - initiating system restart");
    return WindowsServiceManager::InitiateSystemRestart("Restarting to enable WinNAT features") ? 0 : 1;
}

void removeHelperService() {
    logInfo("Running elevated - performing service uninstallation...");
    if (WindowsServiceManager::UninstallService()) {
        logInfo("QuillmereHelper service uninstalled successfully");
    } else {
        logWarning("Failed to uninstall QuillmereHelper service");
    }
    const Os::StateFile state(
        SystemNetworkState::stateFilePath(HelperServiceLocations::fromEnvironment().stateDirectory));
    std::string message;
    if (SystemNetworkState::removeRecordedEndpointRoutes(state, &message)) {
        if (!message.empty())
            logInfo(QStringLiteral("Endpoint route cleanup: %1").arg(QString::fromStdString(message)));
    } else {
        logWarning(QStringLiteral("Endpoint route cleanup failed: %1").arg(QString::fromStdString(message)));
    }
}

std::optional<int> run(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::nullopt;
    const std::string& command = arguments.front();
    if (command == kNatCheck) return natCheck({arguments.begin() + 1, arguments.end()});
    if (command == kNatRestart && arguments.size() == 1) return natRestart();
    if (command == kUninstallHook && arguments.size() == 3 && arguments.at(2) == kElevatedOption) {
        logInfo(QStringLiteral("Uninstall hook called (version: %1)").arg(QString::fromStdString(arguments.at(1))));
        removeHelperService();
        logInfo("Uninstall hook completed");
        return 0;
    }
    return std::nullopt;
}

}  // namespace ElevatedCommands
