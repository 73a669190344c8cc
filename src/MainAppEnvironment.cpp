/*
 * Builds the environment MainApp runs with on a real machine by filling each hook with a platform
 * function or a small lambda. Most hooks do their work only when MainApp calls them, so building
 * the environment installs nothing and opens nothing. A few values are read once here instead: the
 * helper path, the program path and the address echo URL. The helper hooks belong together: one
 * tells whether the service needs an update, others install or repair it, and one explains why its
 * socket cannot be used.
 */
#include "MainAppEnvironment.h"

#include <QUrl>
#include <filesystem>
#include <thread>

#include "AuthSession.h"
#include "Connection/DnsCheckResolver.h"
#include "Os/ExecutableLocation.h"
#include "Platform/HelperInstall.h"
#include "Platform/HelperServiceLocations.h"
#include "Platform/HelperSocketProblem.h"
#include "Platform/WebBrowserLauncher.h"
#include "Platform/WinNat.h"
#include "Platform/WindowsServiceManager.h"
#include "Signalling/LinkClock.h"
#include "Signalling/TokenStorage.h"
#include "Utils/DeploymentSettings.h"
#include "Utils/Logger.h"
#include "WireGuard/IWireGuardWrapper.h"
#include "WireGuard/NetworkChangeMonitor.h"

namespace {

// As long as the person may take to answer the password prompt.
constexpr long long kHelperRepairTimeoutMs = 300000;

}  // namespace

MainAppEnvironment MainAppEnvironment::system() {
    MainAppEnvironment environment;
    environment.makeWrapper = [](std::shared_ptr<WireGuard::WireGuardConfigManager> configManager,
                                 std::shared_ptr<WireGuard::NetworkAddressManager> networkAddressManager) {
        return WireGuard::createWireGuardWrapper(std::move(configManager), std::move(networkAddressManager));
    };
    environment.makeSession = [](QObject* parent) -> ISession* {
        return new AuthSession(TokenStorage::createDefault(), parent);
    };
    environment.now = [] { return Clock::now(); };
    environment.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    const std::string directory = Os::ExecutableLocation::directory();
    // With a directory of /opt/app the path becomes /opt/app/QuillmereHelper. When the directory
    // cannot be told, helperPath stays empty instead of turning into a path at the file system's
    // root.
    if (!directory.empty()) environment.helperPath = directory + "/QuillmereHelper";
    environment.needsServiceUpdate = [](const std::string& helperPath) {
        // A helper on a socket named by the environment is run by whoever named it (a second program of
        // another user, a lab): installing or updating the system's service would not reach it.
        if (HelperServiceLocations::socketChosenByEnvironment()) {
            Logger::info(QStringLiteral("QuillmereHelper: using the helper at %1; not installing or updating a service")
                             .arg(QString::fromStdString(HelperServiceLocations::fromEnvironment().socketPath)),
                         QStringLiteral("MainApp"), 0);
            return false;
        }
        return WindowsServiceManager::NeedsUpdate(helperPath);
    };
    // Through the installer root keeps beside the helper, never a program the person can change.
    environment.runElevated = HelperInstall::runElevatedCommand;
    // Likewise once there is an installer; the first install runs the program itself.
    environment.installHelper = [](int* exitCode, long long timeoutMs, ElevationRefusal* refusal) {
        return HelperInstall::runElevated(Os::ExecutableLocation::directory(), false, exitCode, timeoutMs, refusal);
    };
    // Two results are reported: the return value tells whether the repair succeeded, and
    // serviceRestarted whether a failed one at least got the old service running again. The caller
    // may pass null for the second.
    environment.reinstallService = [](const std::string& helperPath, bool* serviceRestarted) {
        // Starts as a failure so that an installer which never ran cannot be taken for a finished
        // one.
        int exitCode = HelperInstall::kFailed;
        // The installer is looked for in the helper's own directory: /opt/app/QuillmereHelper
        // gives /opt/app.
        const bool ran = HelperInstall::runElevated(std::filesystem::path(helperPath).parent_path().string(), true,
                                                    &exitCode, kHelperRepairTimeoutMs);
        // Written on every call when the pointer is given, so a stale true from the caller does
        // not survive.
        if (serviceRestarted) *serviceRestarted = ran && exitCode == HelperInstall::kFailedOldServiceRestarted;
        return ran && exitCode == HelperInstall::kDone;
    };
    environment.helperUnreachableCause = [] {
        const auto places = HelperServiceLocations::fromEnvironment();
        int errorNumber = 0;
        // diagnose also fills errorNumber, so it has to run before describe uses that number.
        const auto kind = HelperSocketProblem::diagnose(places, errorNumber);
        return HelperUnreachable{
            HelperSocketProblem::describe(kind, places, errorNumber),
            kind == HelperSocketProblem::Kind::NotInGroup || kind == HelperSocketProblem::Kind::NotInGroupInThisLogin};
    };
    environment.registerUrlProtocol = [] {
        const std::string program = Os::ExecutableLocation::path();
        // Without a known program path there is nothing a link could open, so registration is
        // skipped.
        if (!program.empty()) WindowsServiceManager::RegisterUrlProtocol(program);
    };
    environment.openBrowser = WebBrowserLauncher::open;
    environment.checkNatReadiness = [] { return WinNat::runEligibilityChecks(false); };
    environment.programPath = Os::ExecutableLocation::path();
    environment.timerClock = std::make_shared<SystemLinkClock>();
    environment.makeNetworkChangeMonitor = WireGuard::createNetworkChangeMonitor;
    // Stored as a function, not as a result, so the endpoints are asked for whenever the hook is
    // called.
    environment.serviceEndpoints = &ServiceEndpoints::current;
    // Read once, here: a later change of the setting does not reach an environment already built.
    environment.publicAddressEchoUrl = DeploymentSettings::instance().publicIpEchoUrl();
    environment.askGatewayForAddress = true;
    environment.dnsCheckResolver = std::make_shared<SystemDnsCheckResolver>();
    return environment;
}
