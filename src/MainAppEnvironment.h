#pragma once

#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ElevationRefusal.h"
#include "Signalling/ServiceEndpoints.h"

namespace WireGuard {
class IWireGuardWrapper;
class NetworkAddressManager;
class NetworkChangeMonitor;
class WireGuardConfigManager;
}  // namespace WireGuard
class LinkClock;
class ISession;
class IDnsCheckResolver;
namespace WinNat {
struct CheckResult;
}  // namespace WinNat
class QObject;

// What MainApp takes from the world around it. system() is the real machine; tests replace parts.
// Why this program cannot use the helper's socket.
struct HelperUnreachable {
    // In words for the log and the window; empty when nothing is known.
    QString cause;
    // The user is not in the helper's group (or this login began before it was added): the person's set-up, which
    // the window tells them how to change, not a failure of the program.
    bool userOutsideGroup = false;
};

struct MainAppEnvironment {
    using Clock = std::chrono::steady_clock;

    std::function<std::unique_ptr<WireGuard::IWireGuardWrapper>(std::shared_ptr<WireGuard::WireGuardConfigManager>,
                                                                std::shared_ptr<WireGuard::NetworkAddressManager>)>
        makeWrapper;
    std::function<ISession*(QObject* parent)> makeSession;
    std::function<Clock::time_point()> now;
    // The worker's pauses (after a failed reset, for the network to settle); tests do not wait.
    std::function<void(std::chrono::milliseconds)> sleep;
    // The helper shipped beside the program.
    std::string helperPath;
    std::function<bool(const std::string& helperPath)> needsServiceUpdate;
    // Runs an elevated command (ElevatedCommands) as root; the exit code is written when it ran.
    std::function<bool(const std::vector<std::string>& arguments, int* exitCode, long long timeoutMs)> runElevated;
    // Installs or updates the helper service elevated; exitCode gets the install's, refusal why it did not run.
    std::function<bool(int* exitCode, long long timeoutMs, ElevationRefusal* refusal)> installHelper;
    std::function<bool(const std::string& helperPath, bool* serviceRestarted)> reinstallService;
    // Why the helper's socket cannot be used by this program, in words for the log and the window; empty when it
    // can, or when nothing is known.
    std::function<HelperUnreachable()> helperUnreachableCause;
    // Makes quillmere:// links open this program for the current user.
    std::function<void()> registerUrlProtocol;
    // Opens an address in the user's browser.
    std::function<bool(const QUrl& url)> openBrowser;
    bool withUserInterface = true;
    // The kernel NAT readiness check without remediation; without one the readiness workflow stays off.
    std::function<WinNat::CheckResult()> checkNatReadiness;
    // This program's executable; empty when it cannot be told.
    std::string programPath;
    // The clock of MainApp's own timers (the NAT-type check's debounce); tests drive a fake one.
    std::shared_ptr<LinkClock> timerClock;
    // The platform's network-change monitor; the caller owns it. Without one no change is noticed.
    std::function<WireGuard::NetworkChangeMonitor*(QObject* parent)> makeNetworkChangeMonitor;
    // The web service the signalling link and sign-in use; empty means the deployment's selected back end.
    ServiceEndpoints::Source serviceEndpoints;
    // Where the public address is asked; empty means none is known (no server endpoint is announced).
    QUrl publicAddressEchoUrl;
    // Whether a server asks its gateway for the external address (UPnP multicast on the LAN); off in tests that
    // do not run in a network of their own.
    bool askGatewayForAddress = false;
    // The resolver of the lookup made after each connection; none: no lookup is made.
    std::shared_ptr<IDnsCheckResolver> dnsCheckResolver;

    static MainAppEnvironment system();
};
