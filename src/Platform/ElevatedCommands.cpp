/*
 * Recognises a few command lines by their first argument and carries them out. run asks names
 * first and returns no value for anything it rejects, so the code after that check can rely on the
 * argument count; otherwise it returns the command's exit code. The uninstall hook goes on through
 * removeHelperService to undoNetworkChanges, where a failed step is logged and the next one still
 * runs.
 */
#include "Platform/ElevatedCommands.h"

#include <algorithm>

#include "Os/Nftables.h"
#include "Os/StateFile.h"
#include "Os/SystemCommandRunner.h"
#include "Platform/HelperServiceLocations.h"
#include "Platform/IpForwarding.h"
#include "Platform/KernelNatTable.h"
#include "Platform/NameResolutionPolicy.h"
#include "Platform/RecordedPortReservation.h"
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
    // Runs whether or not the service could be uninstalled.
    undoNetworkChanges();
}

void undoNetworkChanges() {
    const std::string stateDirectory = HelperServiceLocations::fromEnvironment().stateDirectory;
    const Os::StateFile state(SystemNetworkState::stateFilePath(stateDirectory));
    Os::SystemCommandRunner runner;
    const Os::Nftables nftables(runner);
    // Shared by all the steps below. Each action can fill it while the arguments of step are
    // evaluated, so the text is there when step's body reads it.
    std::string message;
    // A step that may have had nothing to undo says so only when it did something.
    const auto step = [&message](const char* what, bool done, bool quietWhenEmpty) {
        if (!done) {
            logWarning(QStringLiteral("%1 failed: %2").arg(QLatin1String(what), QString::fromStdString(message)));
        } else if (!quietWhenEmpty || !message.empty()) {
            logInfo(QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromStdString(message)));
        }
        // Keeps the text of one step from showing up in the next, where it would also defeat
        // quietWhenEmpty.
        message.clear();
    };
    // The first two steps log their success even with an empty message; the later ones pass true
    // and then stay silent.
    step("WinNAT cleanup", KernelNatTable::make(nftables).removeOwn(message), false);
    step("IP forwarding restore", IpForwarding(runner, state).restore(message), false);
    step("Port reservation release", RecordedPortReservation::releaseLeftOvers(runner, state, message), true);
    step("Endpoint route cleanup", SystemNetworkState::removeRecordedEndpointRoutes(state, &message), true);
    step("DNS policy cleanup",
         NameResolutionPolicy(runner, NameResolutionPolicy::Settings::detect(stateDirectory)).remove(message), true);
}

bool names(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return false;
    const std::string& command = arguments.front();
    if (command == kNatCheck) {
        // With no options the range is empty and all_of gives true, so the bare command is
        // accepted; one unknown option rejects the whole line.
        return std::all_of(arguments.begin() + 1, arguments.end(), [](const std::string& option) {
            return option == kAttemptRemediation || option == kAutoInstall;
        });
    }
    if (command == kNatRestart) return arguments.size() == 1;
    // Exactly three arguments: the hook, a version and the elevated option. The hook without the
    // last one is not recognised here.
    return command == kUninstallHook && arguments.size() == 3 && arguments.at(2) == kElevatedOption;
}

std::optional<int> run(const std::vector<std::string>& arguments) {
    if (!names(arguments)) return std::nullopt;
    const std::string& command = arguments.front();
    if (command == kNatCheck) return natCheck({arguments.begin() + 1, arguments.end()});
    if (command == kNatRestart) return natRestart();
    logInfo(
        QStringLiteral("Velopack uninstall hook called (version: %1)").arg(QString::fromStdString(arguments.at(1))));
    removeHelperService();
    logInfo("Velopack uninstall hook completed");
    return 0;
}

}  // namespace ElevatedCommands
