// Starting and stopping the userspace WireGuard processes, one per tunnel interface. Only the helper's
// own children, known by their process ids, are ever stopped: never a process found by its name.
#include <thread>

#include "Helper/IPCListener/Win/Server/ArgumentValidation.h"
#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Helper/IPCListener/Win/Server/WireGuardHelperWin.h"
#include "Os/ExecutableLocation.h"
#include "Os/StateFile.h"
#include "Os/WireGuardControlSocket.h"
#include "Platform/SystemNetworkState.h"
#include "Platform/WireGuardProgramRecord.h"
#include "Utils/CoreLogger.h"

namespace {

// Attempt 3 tries utun3, so utun0 to utun9 are tried when no name is requested. A requested name
// takes attempt 0; if it fails, the search goes on with utun1 and utun0 is not tried.
constexpr int kInterfaceNameAttempts = 10;
// As many tunnels as the names the helper picks itself (utun0 to utun9). Requested names reach utun999, and
// every tunnel process holds root's kernel resources (inotify instances are 128 per user by default), so
// the bound is the helper's own, well below the machine's.
constexpr std::size_t kMaxTunnels = 10;
// 100 tries at 100 ms give each started process about 10 seconds to serve its control socket.
// createInterface blocks meanwhile, and can spend that time again on the next candidate name.
constexpr int kSocketWaitTries = 100;
constexpr std::chrono::milliseconds kSocketWaitIntervalMs{100};
// A process that ignores terminate() costs 3 s and then, after kill(), up to 5 s more.
// stopAllInstances stops the tunnels one after another, so these waits add up.
constexpr std::chrono::milliseconds kTerminationWaitMs{3000};
constexpr std::chrono::milliseconds kAfterTerminationPauseMs{500};
constexpr std::chrono::milliseconds kExtendedTerminationWaitMs{5000};
constexpr std::chrono::milliseconds kFaultyInstanceKillWaitMs{2000};
constexpr const char16_t* kWireGuardFirewallRule = u"Quillmere-WireGuard-Go";
constexpr const char16_t* kHelperFirewallRule = u"Quillmere-Helper";

}  // namespace

// Returns true only once the new process serves its control socket, and sets name only then. It
// may differ from requestedName, so the caller must go by name. The creator is not entered in
// instanceOwners here: until that is done, callerOwns accepts only root for this tunnel.
bool WireGuardHelperWin::createInterface(const std::optional<std::u16string>& requestedName, std::u16string& name) {
    const bool hasRequestedName = requestedName && !requestedName->empty();
    CoreLogger::info(
        "createInterface called with requestedName: " + (hasRequestedName ? toUtf8(*requestedName) : "(none)"),
        __FILE__, __LINE__);
    if (hasRequestedName && !isValidInterfaceName(*requestedName)) {
        CoreLogger::error("Refusing invalid interface name: " + toUtf8(*requestedName), __FILE__, __LINE__);
        return false;
    }
    if (instances.size() >= kMaxTunnels) {
        CoreLogger::error("Refusing another tunnel: " + std::to_string(instances.size()) +
                              " run already, the most this helper runs at once",
                          __FILE__, __LINE__);
        return false;
    }
    const auto& command = settings.wireguardGoCommand;
    const std::string program = command.empty() ? std::string() : command.front();
    if (!Os::ExecutableLocation::isExecutableFile(program)) {
        CoreLogger::error("wireguard-go binary not found at: " + program, __FILE__, __LINE__);
        return false;
    }
    // Every tunnel process runs as root: only the program installed with the helper is started.
    if (const std::string refusal = WireGuardProgramRecord::checkBeforeStart(
            Os::StateFile(SystemNetworkState::stateFilePath(settings.stateDirectory)), program);
        !refusal.empty()) {
        CoreLogger::error("Refusing to start a tunnel: " + refusal, __FILE__, __LINE__);
        return false;
    }
    // A tunnel works without the helper's firewall rules (or without nftables at all): their failure is logged.
    // Both are checked against one listing of the table: each nft run costs a tunnel start some 10 ms.
    const std::vector<bool> inPlace = network->ensureFirewallRules(
        {{kWireGuardFirewallRule, fromUtf8(program)}, {kHelperFirewallRule, fromUtf8(Os::ExecutableLocation::path())}});
    if (!inPlace[0]) {
        CoreLogger::error(
            "Failed to ensure firewall rules for quillmere-wireguard-go. The tunnel goes on without them.", __FILE__,
            __LINE__);
    }
    if (!inPlace[1]) {
        CoreLogger::warning(
            "Failed to ensure firewall rules for QuillmereHelper. UDP health checks from clients may fail.", __FILE__,
            __LINE__);
    }

    std::u16string candidate = hasRequestedName ? *requestedName : std::u16string();
    // Clearing candidate after a failed attempt makes the next one build its name from the
    // counter; without that, a requested name that fails would be tried ten times.
    for (int attempt = 0; attempt < kInterfaceNameAttempts; ++attempt, candidate.clear()) {
        if (candidate.empty()) candidate = u"utun" + fromUtf8(std::to_string(attempt));
        const std::string candidateName = toUtf8(candidate);
        CoreLogger::info("Trying interfaceName: " + candidateName, __FILE__, __LINE__);
        // A socket already served under this name must be ruled out before the start: the wait
        // loop below makes the same test and would take the other process's socket for that of the
        // new child.
        if (Os::WireGuardControlSocket().isServed(candidateName)) {
            CoreLogger::info("Pipe already exists for interfaceName: " + candidateName, __FILE__, __LINE__);
            continue;
        }
        std::vector<std::string> argv = command;
        argv.push_back(candidateName);
        int error = 0;
        auto process = processLauncher.start(argv, error);
        if (!process) {
            CoreLogger::error(
                "Failed to start quillmere-wireguard-go for interface " + candidateName + ": " + std::to_string(error),
                __FILE__, __LINE__);
            continue;
        }
        // instance refers to the entry in the map, not to a copy, so it must not be used after the
        // erase at the end of this attempt.
        Os::ChildProcess& instance = instances[candidate] = std::move(*process);
        for (int attemptedWait = 0; attemptedWait < kSocketWaitTries; ++attemptedWait) {
            if (Os::WireGuardControlSocket().isServed(candidateName)) {
                name = candidate;
                CoreLogger::info(
                    "Quillmere-WireGuard instance for interface " + candidateName + " started successfully.", __FILE__,
                    __LINE__);
                return true;
            }
            std::this_thread::sleep_for(kSocketWaitIntervalMs);
        }
        CoreLogger::error("Failed to connect to named pipe for interface " + candidateName, __FILE__, __LINE__);
        // An exit code means the child has ended by itself. Without one it is still running and
        // has to be killed before its entry is erased, or it could yet serve the name with no
        // entry left to stop it by.
        if (const auto exitCode = instance.exitCode()) {
            CoreLogger::error("quillmere-wireguard-go exited before creating its named pipe for interface " +
                                  candidateName + ". Exit code: " + std::to_string(*exitCode),
                              __FILE__, __LINE__);
        } else {
            CoreLogger::warning(
                "quillmere-wireguard-go was still running but did not create its named pipe for interface: " +
                    candidateName,
                __FILE__, __LINE__);
            instance.kill();
            instance.waitForExit(kFaultyInstanceKillWaitMs);
        }
        instances.erase(candidate);
        CoreLogger::info("Terminated and removed faulty Quillmere-WireGuard instance for interface: " + candidateName,
                         __FILE__, __LINE__);
    }
    CoreLogger::error("Failed to start Quillmere-WireGuard instance after trying all available utun interfaces.",
                      __FILE__, __LINE__);
    return false;
}

// Asks the process to end and kills it if it is still there after the first wait; true means its
// end was seen. The entry must exist, as at() throws otherwise. It stays in instances for the
// caller to remove: stopAllInstances calls this while looping over the map, and an erase here
// would break that loop.
bool WireGuardHelperWin::terminateInstance(const std::u16string& interfaceName) {
    const std::string name = toUtf8(interfaceName);
    Os::ChildProcess& process = instances.at(interfaceName);
    CoreLogger::info("Stopping Quillmere-WireGuard instance for interface: " + name, __FILE__, __LINE__);
    bool confirmed = false;
    if (!process.isRunning()) {
        CoreLogger::info("Process already terminated for interface: " + name, __FILE__, __LINE__);
        confirmed = true;
    } else if (const int error = process.terminate()) {
        CoreLogger::error("TerminateProcess failed with error: " + std::to_string(error) + " for interface: " + name,
                          __FILE__, __LINE__);
    } else if (process.waitForExit(kTerminationWaitMs)) {
        // The process removes its socket and device itself on SIGTERM.
        CoreLogger::info("Process terminated successfully for interface: " + name, __FILE__, __LINE__);
        std::this_thread::sleep_for(kAfterTerminationPauseMs);
        CoreLogger::info("Additional wait completed for interface cleanup: " + name, __FILE__, __LINE__);
        confirmed = true;
    } else {
        CoreLogger::warning("Process did not terminate within timeout for interface: " + name, __FILE__, __LINE__);
        if (!process.isRunning()) {
            CoreLogger::info("Process confirmed terminated after timeout for interface: " + name, __FILE__, __LINE__);
            confirmed = true;
        } else {
            CoreLogger::error("Process is still running after termination attempt for interface: " + name, __FILE__,
                              __LINE__);
            CoreLogger::info("Attempting extended wait for process termination: " + name, __FILE__, __LINE__);
            // It ignored the polite request; this one cannot be ignored.
            process.kill();
            confirmed = process.waitForExit(kExtendedTerminationWaitMs);
            if (confirmed) {
                CoreLogger::info("Process terminated after extended wait for interface: " + name, __FILE__, __LINE__);
            } else {
                CoreLogger::error("Process failed to terminate after extended wait for interface: " + name, __FILE__,
                                  __LINE__);
            }
        }
    }
    if (confirmed) {
        CoreLogger::info("Successfully stopped Quillmere-WireGuard instance for interface: " + name, __FILE__,
                         __LINE__);
    } else {
        CoreLogger::error("Failed to confirm termination of Quillmere-WireGuard instance for interface: " + name,
                          __FILE__, __LINE__);
    }
    return confirmed;
}

// Checks that the tunnel exists but not whose it is; removeCallersTunnelsAndPorts picks its names
// with callerOwns first. False means either no such tunnel or an end that was not confirmed, and
// in the second case the records are dropped just the same. interfaceName is used after the erase,
// so it must not refer to a key inside instances.
bool WireGuardHelperWin::removeInterface(const std::u16string& interfaceName) {
    if (!instances.count(interfaceName)) {
        CoreLogger::warning("Requested to stop non-existent interface: " + toUtf8(interfaceName), __FILE__, __LINE__);
        return false;
    }
    // Done before the process is stopped, as that may take 8 s or so and the tunnel's DNS settings
    // would otherwise stay for that long.
    network->clearDns(interfaceName);
    const bool stopped = terminateInstance(interfaceName);
    instances.erase(interfaceName);
    // A uid left behind would make callerOwns give a later tunnel of the same name to this one's
    // owner.
    instanceOwners.erase(interfaceName);
    packets->stopProbeListener(interfaceName);
    if (hasInterfaceState(interfaceName)) network->restoreOriginalRouting(interfaceName);
    network->interfaceRemoved(interfaceName);
    forgetCachedConfiguration(interfaceName);
    // The NAT handler and WinNat are stopped only with the last tunnel. The test relies on the
    // erase above having happened.
    if (instances.empty()) {
        network->stopNatHandler("No WireGuard instances remain; stopping NAT handler.");
        network->removeWinNat();
    }
    return stopped;
}

// Does not go through removeInterface, whose erase would invalidate the loop over instances. A
// tunnel whose end is not confirmed does not hold up the rest: the result of terminateInstance is
// ignored and the shared state is cleared anyway.
void WireGuardHelperWin::stopAllInstances() {
    for (const auto& interfaceName : network->dnsInterfaces()) network->clearDns(interfaceName);
    for (const auto& entry : instances) {
        const std::u16string& interfaceName = entry.first;
        terminateInstance(interfaceName);
        packets->stopProbeListener(interfaceName);
        if (hasInterfaceState(interfaceName)) network->restoreOriginalRouting(interfaceName);
    }
    // Only after the loop, which reads the names from the map's own keys.
    instances.clear();
    instanceOwners.clear();
    if (network->hasNameResolutionPolicy()) network->removeNameResolutionPolicy(u"left when every tunnel stopped");
    network->removeRecordedRoutingExceptions();
    network->releaseReservedUdpPorts();
    packets->stopAllProbeListeners();
    {
        // The block ends the lock before the NAT calls below, so the mutex is held for the cache
        // alone.
        std::lock_guard lock(uapiConfigCacheMutex);
        uapiConfigCache.clear();
    }
    network->stopNatHandler("Stopping NAT handler.");
    network->removeWinNat();
    // The firewall rules stay: the next tunnel finds them in place.
}
