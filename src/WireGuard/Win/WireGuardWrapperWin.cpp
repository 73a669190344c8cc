/*
 * Turns tunnel operations into text commands for the helper service and judges its replies.
 * Initialization checks the service, gets it running and stores a pipe client; each later exchange
 * works on a shared copy of that client and compares the reply with an expected word or prefix.
 * Exceptions thrown by an exchange are caught and become failure results. pipeClientMutex covers
 * only access to the pointer, tunnelMutex orders the NAT check and the STUN request against tunnel
 * operations, and healthCheckMutex guards the health check's own state. Once SHUTDOWN has been
 * sent the client is dropped, and requests fail until initialization runs again.
 */
#include "WireGuard/Win/WireGuardWrapperWin.h"

#include <QSettings>
#include <QStringList>
#include <stdexcept>
#include <thread>
#include <utility>

#include "IPC/Win/NamedPipeClientWin.h"
#include "Os/ServiceControl.h"
#include "Platform/HelperServiceLocations.h"
#include "Platform/WindowsServiceManager.h"
#include "WireGuard/Win/PipeText.h"
#include "WireGuard/WrapperLog.h"

namespace WireGuard {
namespace {

using namespace WrapperLog;
using PipeText::narrow;
using PipeText::widen;

constexpr const char* kNoConnection = "No active connection to the helper.";
// The trailing space belongs to each of these prefixes, so cutting off the prefix leaves the bare
// payload. kInterfaceConfigured has no such space because that reply may also stand alone.
constexpr std::u16string_view kInterfaceCreatedPrefix = u"INTERFACE_CREATED ";
constexpr std::u16string_view kConfigurationPrefix = u"CONFIGURATION ";
constexpr std::u16string_view kHealthCheckDataPrefix = u"HEALTH_CHECK_DATA ";
constexpr std::u16string_view kInterfaceConfigured = u"INTERFACE_CONFIGURED";
constexpr std::u16string_view kNatUnavailableMarker = u" NAT_UNAVAILABLE ";
// Dropping the key, the listening socket and every peer before the process goes away.
constexpr const char16_t* kClearingLines[] = {
    u"private_key=0000000000000000000000000000000000000000000000000000000000000000",
    u"listen_port=0",
    u"replace_peers=true",
};

bool isLineBlank(char16_t unit) { return unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n'; }

}  // namespace

WireGuardWrapperWin::HelperAccess WireGuardWrapperWin::HelperAccess::system() {
    HelperAccess access;
    // A helper on a socket named by the environment with no service installed for it is run by whoever named
    // it (a second program of another user, a lab): it is used when it answers, never installed or started.
    const auto runElsewhere = [] {
        // Both conditions are evaluated on each call, not once. A service that gets installed
        // later therefore moves the program back to the normal install and start path, even if the
        // environment still names a socket.
        return HelperServiceLocations::socketChosenByEnvironment() && !WindowsServiceManager::IsServiceInstalled();
    };
    // The helper lambda is captured by value because these functions outlive the call to system();
    // a reference to the local would dangle.
    access.isServiceInstalled = [runElsewhere] {
        return runElsewhere() || WindowsServiceManager::IsServiceInstalled();
    };
    access.ensureServiceRunning = [runElsewhere] {
        if (runElsewhere())
            return Os::ServiceControl::socketAnswers(HelperServiceLocations::fromEnvironment().socketPath);
        return WindowsServiceManager::EnsureServiceRunning();
    };
    // The socket path is read from the environment for each new client, so it is settled at
    // initialization and not when the wrapper is constructed.
    access.makePipeClient = [] {
        return std::make_shared<NamedPipeClientWin>(HelperServiceLocations::fromEnvironment().socketPath);
    };
    access.now = [] { return Clock::now(); };
    access.sleep = [](Clock::duration duration) { std::this_thread::sleep_for(duration); };
    return access;
}

WireGuardWrapperWin::WireGuardWrapperWin(std::shared_ptr<WireGuardConfigManager> configManager,
                                         std::shared_ptr<NetworkAddressManager> networkAddressManager)
    : WireGuardWrapperWin(std::move(configManager), std::move(networkAddressManager), HelperAccess::system()) {}

WireGuardWrapperWin::WireGuardWrapperWin(std::shared_ptr<WireGuardConfigManager> configManager,
                                         std::shared_ptr<NetworkAddressManager> networkAddressManager,
                                         HelperAccess access)
    : WireGuardWrapperBase(std::move(configManager), std::move(networkAddressManager)), access(std::move(access)) {}

// The wait has to happen in this destructor and not later in the base's: by then the client, its
// mutex and the platform overrides of this class are already gone.
WireGuardWrapperWin::~WireGuardWrapperWin() {
    // Pool tasks still use the client; it goes only after they are done.
    waitForAsyncOperations();
    replacePipeClient(nullptr);
}

std::unique_ptr<IWireGuardWrapper> createWireGuardWrapper(
    std::shared_ptr<WireGuardConfigManager> configManager,
    std::shared_ptr<NetworkAddressManager> networkAddressManager) {
    return std::make_unique<WireGuardWrapperWin>(std::move(configManager), std::move(networkAddressManager));
}

std::shared_ptr<NamedPipeClientWin> WireGuardWrapperWin::currentPipeClient() const {
    const std::lock_guard lock(pipeClientMutex);
    return pipeClient;
}

void WireGuardWrapperWin::replacePipeClient(std::shared_ptr<NamedPipeClientWin> client) {
    // If this drops the last reference, the old client is destroyed while the lock is held. If an
    // exchange still holds a copy, the old client lives until that exchange lets go of it.
    const std::lock_guard lock(pipeClientMutex);
    pipeClient = std::move(client);
}

// Gives the client's own error text as UTF-8, since it is meant for people. No client and an
// exception both give an empty string, which callers pass through reasonOrUnknown() so that a
// message never ends in nothing.
std::string WireGuardWrapperWin::pipeClientLastError() const {
    const auto client = currentPipeClient();
    if (!client) return {};
    try {
        return PipeText::toUtf8(client->configurationError());
    } catch (const std::exception&) {
        return {};
    }
}

std::string WireGuardWrapperWin::reasonOrUnknown(const std::string& reason) {
    return reason.empty() ? "unknown error" : reason;
}

// Sends one command and accepts only a reply equal to rule.expected in full. With the RESET_HELPER
// rule, "HELPER_RESET" succeeds, while "HELPER_RESET now" fails and leaves "Failed to reset
// helper: HELPER_RESET now" as the last error. An exception leaves its own text without the
// prefix.
bool WireGuardWrapperWin::exchangeExpecting(const std::string& request, const ReplyRule& rule) {
    const auto client = currentPipeClient();
    if (!client) {
        setLastError(kNoConnection);
        return false;
    }
    try {
        const std::string reply = narrow(client->sendAndReceive(widen(request)));
        if (reply == rule.expected) return true;
        setLastError(rule.failurePrefix + reply);
    } catch (const std::exception& exception) {
        setLastError(exception.what());
    }
    return false;
}

bool WireGuardWrapperWin::platformInitialize() {
    if (!access.isServiceInstalled()) {
        setLastError("Helper service is not installed.");
        error("WireGuardWrapperWin: helper service missing.");
        return false;
    }
    if (!access.ensureServiceRunning()) {
        setLastError("Failed to start helper service.");
        error("WireGuardWrapperWin: unable to start helper service.");
        return false;
    }
    try {
        auto client = access.makePipeClient();
        // Stored before connect(), so even when connect() throws and initialization reports
        // failure, the new client has replaced the old one. Only an exception counts as failure
        // here; isHelperConnected() tells whether the connection is really up.
        replacePipeClient(client);
        // A client that could not connect stays: later requests try again.
        client->connect();
    } catch (const std::exception& exception) {
        setLastError(exception.what());
        return false;
    }
    info("Platform-specific initialization completed successfully.");
    return true;
}

bool WireGuardWrapperWin::platformShutdown() {
    const auto client = currentPipeClient();
    if (!client) {
        setLastError(kNoConnection);
        return false;
    }
    try {
        // The client is dropped only after the message has gone out. If sending throws, it stays
        // in place and the shutdown can be tried again.
        client->sendMessage(u"SHUTDOWN");
    } catch (const std::exception& exception) {
        setLastError(exception.what());
        return false;
    }
    info("Platform-specific shutdown completed successfully.");
    replacePipeClient(nullptr);
    return true;
}

bool WireGuardWrapperWin::platformResetHelper() {
    return exchangeExpecting("RESET_HELPER", {"HELPER_RESET", "Failed to reset helper: "});
}

bool WireGuardWrapperWin::platformCreateInterface(const std::optional<std::string>& requestedName,
                                                  std::string& interfaceName) {
    const auto client = currentPipeClient();
    if (!client) {
        setLastError(kNoConnection);
        return false;
    }
    try {
        // The name is always taken from the reply, even when one was requested, so callers must go
        // on with interfaceName and not with their request. "INTERFACE_CREATED wg0" gives "wg0";
        // the 18-character prefix alone is treated as an error. interfaceName is left untouched on
        // failure.
        const std::u16string reply =
            client->sendAndReceive(requestedName ? u"CREATE_INTERFACE " + widen(*requestedName) : u"CREATE_INTERFACE");
        // A reply without a name would have every later step address no interface at all.
        if (reply.size() > kInterfaceCreatedPrefix.size() && reply.starts_with(kInterfaceCreatedPrefix)) {
            interfaceName = narrow(reply.substr(kInterfaceCreatedPrefix.size()));
            return true;
        }
        setLastError("Failed to create interface: " + narrow(reply));
    } catch (const std::exception& exception) {
        setLastError(exception.what());
    }
    return false;
}

bool WireGuardWrapperWin::platformRemoveInterface(const std::string& interfaceName) {
    const auto client = currentPipeClient();
    if (!client) {
        setLastError(kNoConnection);
        return false;
    }
    try {
        info(QStringLiteral("WireGuardWrapperWin: Clearing interface configuration before removal: %1")
                 .arg(text(interfaceName)));
        const std::vector<std::u16string> clearing(std::begin(kClearingLines), std::end(kClearingLines));
        // A false result only costs a warning, because the interface should go away regardless. An
        // exception is different: it leaves through the handler below, and REMOVE_INTERFACE is not
        // sent.
        if (!client->setConfiguration(widen(interfaceName), clearing)) {
            warning(QStringLiteral("WireGuardWrapperWin: Failed to clear configuration for %1, continuing with removal")
                        .arg(text(interfaceName)));
        }
        const std::u16string reply = client->sendAndReceive(u"REMOVE_INTERFACE " + widen(interfaceName));
        // NOT_FOUND counts as success, so removing an interface that is already gone does not
        // fail.
        return reply == u"OK" || reply == u"NOT_FOUND";
    } catch (const std::exception& exception) {
        setLastError(exception.what());
        return false;
    }
}

bool WireGuardWrapperWin::platformApplyConfiguration(const std::string& interfaceName,
                                                     const ConfigTypes::TunnelConfig& config) {
    const auto client = currentPipeClient();
    if (!client) {
        setLastError(kNoConnection);
        return false;
    }
    try {
        std::vector<std::u16string> lines;
        for (const auto& line : config.toUapiString()) lines.push_back(widen(line));
        const std::u16string wideName = widen(interfaceName);
        // The setting is read on each call and defaults to true, so a change takes effect with the
        // next configuration. When the incremental update returns false, the same lines are
        // applied again as a full configuration, and only that second result decides. An exception
        // from the incremental update skips the full attempt.
        if (QSettings().value(kUseIncrementalUapiSettingsKey, true).toBool()) {
            info("Updating WireGuard configuration via pipe (incremental)");
            if (client->setIncrementalConfiguration(wideName, lines)) return true;
            warning(QStringLiteral("Incremental configuration failed: %1. Reapplying full configuration via pipe.")
                        .arg(text(reasonOrUnknown(pipeClientLastError()))));
        }
        if (client->setConfiguration(wideName, lines)) return true;
        setLastError("Failed to apply configuration: " + reasonOrUnknown(pipeClientLastError()));
    } catch (const std::exception& exception) {
        setLastError(exception.what());
    }
    return false;
}

// Trims blanks from the end, then compares the last remaining line. For "a=1\nerrno=0\n\n" (13
// units) end drops to 11, the last line break before it is at 3, and units 4 to 10 are "errno=0".
// Only the end is trimmed, so a leading space in that line makes it fail, and so does
// "CONFIGURATION errno=0" on a single line.
bool WireGuardWrapperWin::isConfigurationReplyOk(const std::u16string& reply) {
    std::size_t end = reply.size();
    while (end > 0 && isLineBlank(reply[end - 1])) --end;
    // An empty or all-blank reply ends here, which also keeps end - 1 below from wrapping around.
    if (end == 0) return false;
    const std::size_t lineBreak = reply.find_last_of(u"\r\n", end - 1);
    const std::size_t start = lineBreak == std::u16string::npos ? 0 : lineBreak + 1;
    return reply.compare(start, end - start, u"errno=0") == 0;
}

// Returns false only when there is repeated evidence that none of the tunnels runs; a single
// running one is enough for true. True can also mean that nothing was asked: another check is
// under way, the interval has not passed, a tunnel operation holds the lock, or there is no
// client.
bool WireGuardWrapperWin::platformAreInterfacesRunning(const std::vector<std::string>& interfaceNames) {
    const std::unique_lock healthCheck(healthCheckMutex, std::try_to_lock);
    if (!healthCheck.owns_lock()) return true;
    const Clock::time_point now = access.now();
    std::shared_ptr<NamedPipeClientWin> client;
    {
        // Held only for this short look and released before the helper is asked, so a slow reply
        // does not hold up tunnel operations. When the lock is not available nextHealthCheck stays
        // as it is, and the next call tries again.
        const std::unique_lock lock(tunnelMutex, std::try_to_lock);
        // A tunnel operation is under way: what the helper runs is about to change.
        if (now < nextHealthCheck || !lock.owns_lock()) return true;
        client = currentPipeClient();
        nextHealthCheck = now + kHealthCheckInterval;
    }
    if (!client) return true;

    QString detail;
    // The first healthy tunnel ends the loop and clears the miss count. Otherwise detail keeps
    // only the reason for the last name. An empty list asks nothing and counts as a miss.
    for (const auto& name : interfaceNames) {
        try {
            const std::u16string reply = client->sendAndReceive(u"GET_CONFIGURATION " + widen(name));
            if (reply.starts_with(kConfigurationPrefix) && isConfigurationReplyOk(reply)) {
                healthMissCount = 0;
                return true;
            }
            detail = QStringLiteral("%1 has no running wireguard-go").arg(text(name));
        } catch (const std::exception& exception) {
            detail = QStringLiteral("could not ask the helper about %1: %2").arg(text(name), text(exception.what()));
        }
    }
    // One miss is not reported. The first raises the count from 0 to 1, below the limit of 2, and
    // setting nextHealthCheck back to now lets the next call ask at once instead of 5 seconds
    // later. A second miss in a row reaches 2, resets the count and returns false, with the normal
    // interval left in force.
    if (++healthMissCount < kHealthMissesReported) {
        info(QStringLiteral("WireGuardWrapperWin: No recorded tunnel answered (%1); looking again").arg(detail));
        nextHealthCheck = now;
        return true;
    }
    healthMissCount = 0;
    QStringList names;
    for (const auto& name : interfaceNames) names << text(name);
    warning(QStringLiteral("WireGuardWrapperWin: No tunnel recorded as active is running in the helper (%1; %2)")
                .arg(names.join(", "), detail));
    return false;
}

// Starts the check on the first pass and polls for its result on the following ones, blocking the
// caller for about 45 seconds at most plus the time of the last exchange. Every failure returns an
// empty result with the last error set.
NatTypeResult WireGuardWrapperWin::platformCheckNatType() {
    const Clock::time_point start = access.now();
    for (bool firstPass = true;; firstPass = false) {
        {
            // Taken anew for each pass and released before the sleep, so tunnel operations can run
            // between polls. That is also why the client is fetched again each time: it may have
            // been replaced or dropped meanwhile.
            const std::lock_guard lock(tunnelMutex);
            const auto client = currentPipeClient();
            if (!client) {
                setLastError(kNoConnection);
                return {};
            }
            NamedPipeClientWin::NatTypeReply reply;
            try {
                reply = firstPass ? client->checkNatTypeAsync(0) : client->getNatTypeResult();
            } catch (const std::exception& exception) {
                setLastError(exception.what());
                return {};
            }
            if (reply.complete) {
                // One non-empty value is enough for a usable result; only a completed reply with
                // all three empty is an error.
                if (reply.behavior.empty() && reply.filtering.empty() && reply.externalIp.empty()) {
                    setLastError("Unexpected response from helper: empty NAT type values");
                    return {};
                }
                return {narrow(reply.behavior), narrow(reply.filtering), narrow(reply.externalIp)};
            }
            // Tested only after an incomplete reply, so a result that arrives complete after the
            // limit is still used. With a poll every 250 ms, the 45 seconds allow about 180 polls,
            // fewer when exchanges are slow.
            if (access.now() >= start + kNatTypeCheckLimit) {
                setLastError("The helper's NAT type check did not finish in time.");
                return {};
            }
        }
        const Clock::time_point wakeAt = access.now() + kNatTypePollInterval;
        // Reads the clock again after each sleep, so one that returns early is continued for the
        // rest: waking after 100 ms of 250 leads to another sleep of 150 ms.
        for (Clock::time_point now = access.now(); now < wakeAt; now = access.now()) access.sleep(wakeAt - now);
    }
}

bool WireGuardWrapperWin::platformGetConfiguration(const std::string& interfaceName, ConfigTypes::TunnelConfig& out) {
    const auto client = currentPipeClient();
    if (!client) {
        setLastError(kNoConnection);
        return false;
    }
    try {
        const std::u16string reply = client->sendAndReceive(u"GET_CONFIGURATION " + widen(interfaceName));
        if (!reply.starts_with(kConfigurationPrefix)) {
            setLastError("Failed to get configuration: " + narrow(reply));
            return false;
        }
        auto parsed = ConfigTypes::parseUapiConfig(narrow(reply.substr(kConfigurationPrefix.size())));
        if (!parsed) {
            setLastError("Failed to parse config from string.");
            return false;
        }
        // out is written only here, after the reply has been parsed, so a failure leaves the
        // caller's value unchanged.
        out = std::move(*parsed);
        return true;
    } catch (const std::exception& exception) {
        setLastError(exception.what());
        return false;
    }
}

// Does not report failure through its return value alone: the caller gets kEmptyHealthCheckData,
// and the reason is in the last error.
std::string WireGuardWrapperWin::platformGetHealthCheckData(const std::string& interfaceName) {
    const auto client = currentPipeClient();
    if (!client) {
        setLastError(kNoConnection);
        return kEmptyHealthCheckData;
    }
    try {
        const std::u16string reply = client->sendAndReceive(u"GET_HEALTH_CHECK_DATA " + widen(interfaceName));
        if (reply.starts_with(kHealthCheckDataPrefix)) return narrow(reply.substr(kHealthCheckDataPrefix.size()));
        setLastError("Failed to get health check data: " + narrow(reply));
    } catch (const std::exception& exception) {
        setLastError(exception.what());
    }
    return kEmptyHealthCheckData;
}

// The two /1 prefixes together cover the whole IPv6 range. Each is more specific than a default
// route of length 0, so they win by longest prefix match without that route having to be removed.
bool WireGuardWrapperWin::platformBlackholeIpv6(const std::string& interfaceName) {
    const std::string request = "BLACKHOLE_IPV6 " + interfaceName + " " + kBlackholeIpv6Address + "/" +
                                std::to_string(kBlackholeIpv6PrefixLength) + " ::/1 8000::/1";
    return exchangeExpecting(request, {"IPV6_BLACKHOLED", "Failed to blackhole IPv6: "});
}

bool WireGuardWrapperWin::platformSetDns(const std::string& interfaceName, const std::vector<std::string>& servers) {
    std::string request = "SET_DNS " + interfaceName;
    // Servers follow the name in the given order, separated by spaces. An empty list sends the
    // command with the interface name alone.
    for (const auto& server : servers) request += " " + server;
    return exchangeExpecting(request, {"DNS_SET", "Failed to set tunnel DNS: "});
}

// The host comes before the interface name here, the reverse of SET_DNS and CONFIGURE_INTERFACE.
// The removal below uses the same order.
bool WireGuardWrapperWin::platformAddRoutingException(const std::string& host, const std::string& interfaceName) {
    return exchangeExpecting("ADD_ROUTING_EXCEPTION " + host + " " + interfaceName,
                             {"ROUTING_EXCEPTION_ADDED", "Failed to add routing exception: "});
}

bool WireGuardWrapperWin::platformRemoveRoutingException(const std::string& host, const std::string& interfaceName) {
    return exchangeExpecting("REMOVE_ROUTING_EXCEPTION " + host + " " + interfaceName,
                             {"ROUTING_EXCEPTION_REMOVED", "Failed to remove routing exception: "});
}

bool WireGuardWrapperWin::isHelperConnected() {
    const auto client = currentPipeClient();
    // False covers both having no client and having one that is not connected.
    return client && client->isConnected();
}

std::shared_ptr<NamedPipeClientWin> WireGuardWrapperWin::getNamedPipeClient() { return currentPipeClient(); }

bool WireGuardWrapperWin::reserveListenPort(int port) {
    return exchangeExpecting("RESERVE_UDP_PORT " + std::to_string(port),
                             {"UDP_PORT_RESERVED", "Failed to reserve listen port: "});
}

bool WireGuardWrapperWin::configureInterface(const std::string& interfaceName, const std::string& address,
                                             const std::vector<std::string>& routes) {
    const auto client = currentPipeClient();
    if (!client) {
        setLastError(kNoConnection);
        return false;
    }
    try {
        std::string request = "CONFIGURE_INTERFACE " + interfaceName + " " + address;
        for (const auto& route : routes) request += " " + route;
        const std::u16string reply = client->sendAndReceive(widen(request));
        // The word must end where the reply ends or at a space, so "INTERFACE_CONFIGURED" and
        // "INTERFACE_CONFIGURED NAT_UNAVAILABLE reason" pass, but "INTERFACE_CONFIGURED_X" does
        // not.
        const bool configured =
            reply.starts_with(kInterfaceConfigured) &&
            (reply.size() == kInterfaceConfigured.size() || reply[kInterfaceConfigured.size()] == u' ');
        if (!configured) {
            setLastError("Failed to configure interface: " + narrow(reply));
            return false;
        }
        // The marker starts with the space that follows the 20-character word, so the search must
        // begin at index 20 and not after it. In "INTERFACE_CONFIGURED NAT_UNAVAILABLE reason" it
        // is found at 20, is 17 units long, and the reason starts at 37. Missing NAT is recorded
        // but does not make the call fail.
        const std::size_t marker = reply.find(kNatUnavailableMarker, kInterfaceConfigured.size());
        if (marker != std::u16string::npos) {
            setNatUnavailableReason(PipeText::toUtf8(reply.substr(marker + kNatUnavailableMarker.size())));
        }
        return true;
    } catch (const std::exception& exception) {
        setLastError(exception.what());
        return false;
    }
}

StunResult WireGuardWrapperWin::performStunRequest(int localPort, const std::string& stunHost, int stunPort) {
    StunResult result;
    std::shared_ptr<NamedPipeClientWin> client;
    {
        // Waits for a tunnel operation in progress, then lets go before the request, so waiting
        // for a STUN answer does not block the next operation.
        const std::lock_guard lock(tunnelMutex);
        client = currentPipeClient();
    }
    if (!client) {
        info("WireGuardWrapperWin: No connection to the helper, so it can't send the STUN request.");
        return result;
    }
    try {
        // The casts keep only the low 16 bits, so callers must pass ports from 0 to 65535; 65537
        // would become 1. answered is set only when stunBind() returns, and a failure is logged
        // without touching the last error.
        const std::u16string mapped = client->stunBind(static_cast<std::uint16_t>(localPort), widen(stunHost),
                                                       static_cast<std::uint16_t>(stunPort));
        result.answered = true;
        result.mappedAddress = narrow(mapped);
    } catch (const std::exception& exception) {
        warning(QStringLiteral("WireGuardWrapperWin: The STUN request to the helper failed: %1")
                    .arg(text(exception.what())));
    }
    return result;
}

TunnelStatus WireGuardWrapperWin::getTunnelStatus(const std::string& /*tunnelId*/) {
    throw std::runtime_error("getTunnelStatus is not implemented.");
}

std::vector<ConfigTypes::PeerConfig> WireGuardWrapperWin::listPeers(const std::string& /*tunnelId*/) {
    throw std::runtime_error("listPeers is not implemented.");
}

void WireGuardWrapperWin::registerConnectionCallback(ConnectionCallback callback) {
    callback = nullptr;
    throw std::runtime_error("registerConnectionCallback is not implemented.");
}

TunnelStatus WireGuardWrapperWin::getPeerStatus(const std::string& /*tunnelId*/, const std::string& /*peerPublicKey*/) {
    throw std::runtime_error("getPeerStatus is not implemented.");
}

TrafficStatistics WireGuardWrapperWin::getPeerStatistics(const std::string& /*tunnelId*/,
                                                         const std::string& /*peerPublicKey*/) {
    throw std::runtime_error("getPeerStatistics is not implemented.");
}

TrafficStatistics WireGuardWrapperWin::getInterfaceStatistics(const std::string& /*tunnelId*/) {
    throw std::runtime_error("getInterfaceStatistics is not implemented.");
}

}  // namespace WireGuard
