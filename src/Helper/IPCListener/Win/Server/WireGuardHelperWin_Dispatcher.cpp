/*
 * Turns a request text from the command socket into a reply: a command word selects the handler,
 * the rest is cut into arguments, and the work goes to the network configuration, the packet
 * services or the tunnel processes. Table commands run under requestMutex with requestCaller set
 * to the sender, which the ownership checks read. STUN_BIND and NAT_TYPE_CHECK are split instead:
 * a short locked step checks the caller, then the exchange runs with the lock released. The
 * lookups at the end tie tunnel names and listen ports to interfaces, using the same caller and
 * the shared routing records.
 */
#include <algorithm>
#include <string>

#include "Helper/IPCListener/Win/PacketServices/StunEndpoint.h"
#include "Helper/IPCListener/Win/Server/ArgumentValidation.h"
#include "Helper/IPCListener/Win/Server/RequestArguments.h"
#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Helper/IPCListener/Win/Server/WireGuardHelperWin.h"
#include "Helper/IPCListener/Win/WireGuardProcess/UapiSetLines.h"
#include "Helper/IPCListener/Win/WireGuardProcess/UapiText.h"
#include "Utils/CoreLogger.h"

namespace {

constexpr double kStunBindTimeoutSeconds = 3.0;
// Cuts the default server list, not a server the caller named. With 3.0 seconds for each server,
// the timeouts of one request add up to 9 seconds.
constexpr std::size_t kMaxStunServersTried = 3;
// CREATE_INTERFACE takes everything after this many characters, untrimmed, as the requested name.
constexpr std::size_t kCreateInterfaceNameOffset = 17;
constexpr std::u16string_view kStunBindWord = u"STUN_BIND";
constexpr std::u16string_view kNatTypeCheckWord = u"NAT_TYPE_CHECK";
constexpr std::u16string_view kNatTypeCheckAsyncWord = u"NAT_TYPE_CHECK_ASYNC";

// A text shorter than the prefix is no match and does not throw: "PIN" against "PING" compares the
// three characters there are and comes out unequal.
bool startsWith(const std::u16string& text, std::u16string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::u16string restTrimmed(std::u16string_view arguments) { return trimWideWhitespace(std::u16string(arguments)); }

// Puts requestCaller back to the default credentials when the scope ends, also when a handler
// throws. It must be declared after the lock guard: locals are destroyed in reverse order, so the
// reset then still happens under requestMutex.
struct RootAfterwards {
    Os::PeerCredentials& caller;
    ~RootAfterwards() { caller = Os::PeerCredentials{}; }
};

}  // namespace

// Tested in this order; the first match wins. STUN_BIND and NAT_TYPE_CHECK, which wait on outside servers, are
// answered before this table, outside the request lock.
const WireGuardHelperWin::Command WireGuardHelperWin::kCommands[] = {
    {u"PING", true, &WireGuardHelperWin::handlePing},
    {u"GET_CONFIGURATION ", false, &WireGuardHelperWin::handleGetConfiguration},
    {u"GET_HEALTH_CHECK_DATA ", false, &WireGuardHelperWin::handleGetHealthCheckData},
    {u"STATUS", true, &WireGuardHelperWin::handleStatus},
    {u"RESET_HELPER", true, &WireGuardHelperWin::handleResetHelper},
    {u"RESERVE_UDP_PORT ", false, &WireGuardHelperWin::handleReserveUdpPort},
    {u"NAT_TYPE_CHECK_ASYNC", false, &WireGuardHelperWin::handleNatTypeCheckAsync},
    {u"NAT_TYPE_RESULT", false, &WireGuardHelperWin::handleNatTypeResult},
    {u"CREATE_INTERFACE", false, &WireGuardHelperWin::handleCreateInterface},
    {u"REMOVE_INTERFACE ", false, &WireGuardHelperWin::handleRemoveInterface},
    {u"BLACKHOLE_IPV6 ", false, &WireGuardHelperWin::handleBlackholeIpv6},
    {u"SET_DNS ", false, &WireGuardHelperWin::handleSetDns},
    {u"CONFIGURE_INTERFACE ", false, &WireGuardHelperWin::handleConfigureInterface},
    {u"SET_INCREMENTAL_CONFIGURATION ", false, &WireGuardHelperWin::handleSetIncrementalConfiguration},
    {u"SET_CONFIGURATION ", false, &WireGuardHelperWin::handleSetConfiguration},
    {u"SET_SERVER_ENDPOINT_IP ", false, &WireGuardHelperWin::handleSetServerEndpointIp},
    {u"ADD_ROUTING_EXCEPTION ", false, &WireGuardHelperWin::handleAddRoutingException},
    {u"REMOVE_ROUTING_EXCEPTION ", false, &WireGuardHelperWin::handleRemoveRoutingException},
    {u"UPDATE_ROUTING_EXCEPTIONS_FOR_INTERFACE ", false, &WireGuardHelperWin::handleUpdateRoutingExceptions},
    {u"SHUTDOWN", true, &WireGuardHelperWin::handleShutdown},
};

void WireGuardHelperWin::handleRequest(const Os::PeerCredentials& caller, const std::u16string& request,
                                       std::u16string& response) {
    // Logging converts the request to UTF-8, and toUtf8() throws on a lone surrogate. A malformed
    // request that is not exempt from the log therefore leaves this method before its command
    // runs.
    logRequest(request);
    if (startsWith(request, kStunBindWord)) {
        const auto plan = planStunBind(caller, std::u16string_view(request).substr(kStunBindWord.size()));
        response = plan ? runStunBind(*plan) : u"STUN_INVALID_ARGS";
        logResponse(request, response);
        return;
    }
    // The shorter word is a prefix of the asynchronous one, so without the second test
    // NAT_TYPE_CHECK_ASYNC would be answered here, and its caller would wait for the whole check.
    if (startsWith(request, kNatTypeCheckWord) && !startsWith(request, kNatTypeCheckAsyncWord)) {
        const auto localPort =
            natTypeCheckPort(caller, std::u16string_view(request).substr(kNatTypeCheckWord.size()));
        response = localPort ? natTypeReply(*localPort) : u"NAT_TYPE_FAILED";
        logResponse(request, response);
        return;
    }
    // Stays as the reply when no row matches. "STATUS " with a trailing blank ends up here,
    // because that row wants the whole request to equal its word.
    response = u"UNKNOWN_COMMAND";
    {
        const std::lock_guard lock(requestMutex);
        requestCaller = caller;
        // However the handler ends, work outside a request runs as root again.
        const RootAfterwards asRootAfterwards{requestCaller};
        for (const auto& command : kCommands) {
            const bool matches = command.wholeRequest ? request == command.word : startsWith(request, command.word);
            if (!matches) continue;
            (this->*command.handler)(std::u16string_view(request).substr(command.word.size()), response);
            break;
        }
    }
    logResponse(request, response);
}

void WireGuardHelperWin::logRequest(const std::u16string& request) const {
    // Polled requests stay out of the log; configuration requests lose their key values.
    if (request == u"PING" || request == u"NAT_TYPE_RESULT" || startsWith(request, u"GET_CONFIGURATION ") ||
        startsWith(request, u"GET_HEALTH_CHECK_DATA ")) {
        return;
    }
    // Redaction has to come before the text reaches the logger, since configuration requests carry
    // keys in plain text.
    CoreLogger::debug("Received request: " + redactUapiSecrets(toUtf8(request)), __FILE__, __LINE__);
}

void WireGuardHelperWin::logResponse(const std::u16string& request, const std::u16string& response) const {
    // GET_CONFIGURATION must stay in this list whatever the log volume: its reply contains the
    // private key, and replies are not redacted below. A NAT type result is logged once it is
    // something other than pending.
    if (request == u"PING" || startsWith(request, u"GET_CONFIGURATION ") ||
        startsWith(request, u"GET_HEALTH_CHECK_DATA ") ||
        (request == u"NAT_TYPE_RESULT" && response == u"NAT_TYPE_PENDING")) {
        return;
    }
    CoreLogger::debug("Response: " + toUtf8(response), __FILE__, __LINE__);
}

void WireGuardHelperWin::handlePing(std::u16string_view, std::u16string& response) { response = u"PONG"; }

void WireGuardHelperWin::handleStatus(std::u16string_view, std::u16string& response) { response = u"OK"; }

void WireGuardHelperWin::handleGetConfiguration(std::u16string_view arguments, std::u16string& response) {
    const std::u16string interfaceName = restTrimmed(arguments);
    // A refused caller gets this bare prefix with nothing after it, not a separate error word.
    response = u"CONFIGURATION ";
    // The reply holds the tunnel's private key.
    if (mayUseTunnel(interfaceName, "GET_CONFIGURATION")) response += fromUtf8(getConfiguration(interfaceName));
}

void WireGuardHelperWin::handleGetHealthCheckData(std::u16string_view arguments, std::u16string& response) {
    const std::string json = getHealthCheckData(restTrimmed(arguments));
    countHealthCheckReply(json);
    response = u"HEALTH_CHECK_DATA " + fromUtf8(json);
}

void WireGuardHelperWin::handleResetHelper(std::u16string_view, std::u16string& response) {
    // The reply is the same for both branches and says nothing about whether each process was
    // confirmed to have ended.
    response = u"HELPER_RESET";
    if (requestCaller.isRoot()) {
        CoreLogger::info("RESET_HELPER command received. Stopping all Quillmere-WireGuard instances.", __FILE__,
                         __LINE__);
        stopAllInstances();
        return;
    }
    // Other users' tunnels are not this caller's to end.
    CoreLogger::info("RESET_HELPER command received from uid " + std::to_string(requestCaller.uid) +
                         ". Stopping the Quillmere-WireGuard instances of this user.",
                     __FILE__, __LINE__);
    removeCallersTunnelsAndPorts();
}

void WireGuardHelperWin::handleReserveUdpPort(std::u16string_view arguments, std::u16string& response) {
    // The uid goes along with the port so that the reservation has an owner; a member's reset or
    // shutdown gives up that member's reservations and leaves the others.
    RequestArguments words{std::u16string(arguments)};
    response =
        network->reserveUdpPort(words.nextInt(), requestCaller.uid) ? u"UDP_PORT_RESERVED" : u"UDP_PORT_RESERVE_FAILED";
}

std::optional<WireGuardHelperWin::StunBindPlan> WireGuardHelperWin::planStunBind(const Os::PeerCredentials& caller,
                                                                                 std::u16string_view arguments) {
    // Parsing touches no shared state, so it is done before the lock is taken. The host and its
    // port are optional: "51820" alone selects the default servers, and "51820 host" asks that
    // host on the default STUN port.
    RequestArguments words{std::u16string(arguments)};
    StunBindPlan plan;
    plan.localPort = words.nextPort();
    std::optional<std::u16string> stunHost;
    std::uint16_t stunPort = 0;
    if (!words.atEnd()) stunHost = words.nextWord();
    if (!words.atEnd()) stunPort = words.nextPort();
    // Zero is refused here, unlike in the NAT type checks: the answer is the outside mapping of
    // one given local port.
    if (plan.localPort == 0) return std::nullopt;
    // Needed for requestCaller, which both mayBindLocalPort() and interfaceForListenPort() read,
    // and for the table of instances. The plan holds its own copies, so it can be used after the
    // lock is released.
    const std::lock_guard lock(requestMutex);
    requestCaller = caller;
    const RootAfterwards asRootAfterwards{requestCaller};
    if (!mayBindLocalPort(plan.localPort, "STUN_BIND")) return std::nullopt;
    plan.serverNamed = stunHost.has_value();
    if (stunHost) {
        plan.servers.push_back({toUtf8(*stunHost), stunPort == 0 ? kDefaultStunPort : stunPort});
    } else {
        plan.servers = packets->defaultStunServers();
        if (plan.servers.size() > kMaxStunServersTried) plan.servers.resize(kMaxStunServersTried);
    }
    // Looked up while the caller is still set, because the search covers this caller's tunnels;
    // after the return requestCaller is root again.
    plan.tunnel = interfaceForListenPort(plan.localPort);
    return plan;
}

// Asks the servers in order and returns the first usable answer. The tunnel was found during
// planning and the lock is free by now, so it may have ended in the meantime; a tunnel that gives
// no answer simply leads to the next server and at last to STUN_FAILED.
std::u16string WireGuardHelperWin::runStunBind(const StunBindPlan& plan) {
    for (const auto& server : plan.servers) {
        if (!plan.tunnel.empty()) {
            // The port is a tunnel's own socket: only the tunnel process can send from it.
            if (auto answer = stunThroughTunnel(plan.tunnel, server.host, server.port)) {
                return u"STUN_RESULT " + fromUtf8(*answer);
            }
            // There is no fall-back to binding the port directly, since the tunnel's socket
            // already holds it.
            continue;
        }
        const auto answer = packets->stunBind(server, plan.localPort, kStunBindTimeoutSeconds);
        // An answer counts only when its mapped endpoint passes the check. An empty one is treated
        // as no result, and an unusable one is logged below; both go on to the next server.
        if (answer && isUsableMappedEndpoint(answer->first)) return u"STUN_RESULT " + fromUtf8(answer->first);
        if (answer && !answer->first.empty()) {
            CoreLogger::warning("STUN via " + server.host + " reported an unusable mapping, ignored", __FILE__,
                                __LINE__);
        }
        if (!plan.serverNamed) {
            CoreLogger::info("STUN via " + server.host + " gave no result, trying another server", __FILE__, __LINE__);
        }
    }
    return u"STUN_FAILED";
}

void WireGuardHelperWin::handleNatTypeCheckAsync(std::u16string_view arguments, std::u16string& response) {
    RequestArguments words{std::u16string(arguments)};
    const std::uint16_t localPort = words.nextPort();
    if (!mayBindLocalPort(localPort, "NAT_TYPE_CHECK_ASYNC")) {
        response = u"NAT_TYPE_FAILED";
        return;
    }
    // The check runs on its own thread and this command returns at once, so the client has to
    // fetch the outcome by polling NAT_TYPE_RESULT.
    startNatTypeCheck(localPort);
    response = u"NAT_TYPE_PENDING";
}

void WireGuardHelperWin::handleNatTypeResult(std::u16string_view, std::u16string& response) {
    // These fields are shared with the check's thread, so they have their own mutex; the request
    // lock held here does not cover that thread.
    std::lock_guard lock(natTypeCheck->mutex);
    if (natTypeCheck->running) {
        response = u"NAT_TYPE_PENDING";
    } else {
        // An empty result stands for failure, and also for the case that no check has been started
        // yet.
        response = natTypeCheck->result.empty() ? u"NAT_TYPE_FAILED" : natTypeCheck->result;
    }
}

std::optional<std::uint16_t> WireGuardHelperWin::natTypeCheckPort(const Os::PeerCredentials& caller,
                                                                  std::u16string_view arguments) {
    RequestArguments words{std::u16string(arguments)};
    const std::uint16_t localPort = words.nextPort();
    // Held for the permission check alone. It is released on return, so the slow check in
    // natTypeReply() does not block other callers' commands.
    const std::lock_guard lock(requestMutex);
    requestCaller = caller;
    const RootAfterwards asRootAfterwards{requestCaller};
    if (!mayBindLocalPort(localPort, "NAT_TYPE_CHECK")) return std::nullopt;
    return localPort;
}

// Reads requestCaller, so it must be called under the request lock with the caller already set.
bool WireGuardHelperWin::mayBindLocalPort(std::uint16_t localPort, const char* command) const {
    // The helper binds as root: a privileged port is for root callers only, as listen ports are.
    if (localPort == 0 || localPort >= kFirstUnprivilegedPort || requestCaller.isRoot()) return true;
    CoreLogger::warning(std::string(command) + " refused: uid " + std::to_string(requestCaller.uid) +
                            " may not use the privileged port " + std::to_string(localPort),
                        __FILE__, __LINE__);
    return false;
}

void WireGuardHelperWin::handleCreateInterface(std::u16string_view arguments, std::u16string& response) {
    std::optional<std::u16string> requestedName;
    // The word itself is 16 characters; its blank separator makes the 17th.
    if (arguments.size() + 16 > kCreateInterfaceNameOffset) {
        // For "CREATE_INTERFACE utun7" arguments is " utun7", so 6 + 16 = 22 exceeds 17 and
        // substr(1) gives "utun7". With the blank alone, 1 + 16 = 17 does not exceed 17 and no
        // name is requested.
        requestedName = std::u16string(arguments.substr(kCreateInterfaceNameOffset - 16));
    }
    std::u16string name;
    if (!createInterface(requestedName, name)) {
        response = u"INTERFACE_CREATION_FAILED";
        return;
    }
    // Later commands on this tunnel are judged by this entry, and it also replaces an owner left
    // under a reused name.
    instanceOwners[name] = requestCaller.uid;
    // A new tunnel process holds no configuration yet.
    storeCachedConfiguration(name, {});
    // Interface names can come round again. Route records left under this name would make
    // isFullTunnel() true for a tunnel that has no routes yet.
    if (hasInterfaceState(name)) {
        CoreLogger::warning("Removing full tunnel routing left on " + toUtf8(name) + " by an earlier instance",
                            __FILE__, __LINE__);
        // Erased first, so the interface no longer counts as a full tunnel when its routing is
        // restored.
        routing.tunnelRoutes.erase(name);
        network->restoreOriginalRouting(name);
    }
    response = u"INTERFACE_CREATED " + name;
}

void WireGuardHelperWin::handleRemoveInterface(std::u16string_view arguments, std::u16string& response) {
    const std::u16string name = restTrimmed(arguments);
    // Another user's tunnel is no tunnel of this caller's: nothing of it to remove.
    if (!instances.count(name) || !mayUseTunnel(name, "REMOVE_INTERFACE")) {
        response = u"NOT_FOUND";
        return;
    }
    // FAILED_TO_TERMINATE reports an end that was not confirmed; the tunnel's routes and DNS are
    // undone even then.
    response = removeInterface(name) ? u"OK" : u"FAILED_TO_TERMINATE";
}

void WireGuardHelperWin::handleBlackholeIpv6(std::u16string_view arguments, std::u16string& response) {
    RequestArguments words{std::u16string(arguments)};
    const std::u16string interfaceName = words.nextWord();
    // Taken in a statement of its own: C++ does not fix the order in which the arguments of one
    // call are evaluated, and the address must be consumed before remainingWords() takes the rest.
    const std::u16string address = words.nextWord();
    const bool blackholed = mayUseTunnel(interfaceName, "BLACKHOLE_IPV6") &&
                            network->blackholeIpv6(interfaceName, address, words.remainingWords());
    response = blackholed ? u"IPV6_BLACKHOLED" : u"IPV6_BLACKHOLE_FAILED";
}

void WireGuardHelperWin::handleSetDns(std::u16string_view arguments, std::u16string& response) {
    RequestArguments words{std::u16string(arguments)};
    const std::u16string interfaceName = words.nextWord();
    // The ownership check stands first, so a refused request does not reach the DNS settings.
    const bool set = mayUseTunnel(interfaceName, "SET_DNS") && network->setDns(interfaceName, words.remainingWords());
    response = set ? u"DNS_SET" : u"DNS_SET_FAILED";
}

void WireGuardHelperWin::handleConfigureInterface(std::u16string_view arguments, std::u16string& response) {
    RequestArguments words{std::u16string(arguments)};
    const std::u16string interfaceName = words.nextWord();
    const std::u16string address = words.nextWord();
    const std::vector<std::u16string> routes = words.remainingWords();
    // Someone else's tunnel must stay as it is, so no clean-up either; a malformed name is refused and logged
    // by the configuration itself.
    if (isValidInterfaceName(interfaceName) && !mayUseTunnel(interfaceName, "CONFIGURE_INTERFACE")) {
        response = u"INTERFACE_CONFIGURATION_FAILED";
        return;
    }
    // A failure here costs the client the tunnel itself, not just its addresses: the interface is
    // removed, and another CREATE_INTERFACE is needed before trying again.
    if (!network->configureInterface(interfaceName, address, routes)) {
        CoreLogger::warning("Interface configuration failed for " + toUtf8(interfaceName) + ", cleaning up...",
                            __FILE__, __LINE__);
        if (removeInterface(interfaceName)) {
            CoreLogger::info("Successfully cleaned up failed interface: " + toUtf8(interfaceName), __FILE__, __LINE__);
        } else {
            CoreLogger::error("Failed to clean up interface: " + toUtf8(interfaceName), __FILE__, __LINE__);
        }
        response = u"INTERFACE_CONFIGURATION_FAILED";
        return;
    }
    // Peers probe every configured tunnel on its own address, which the configuration has accepted.
    std::u16string normalizedAddress;
    normalizeIpv4Cidr(address, normalizedAddress);
    packets->startProbeListener(interfaceName, toUtf8(normalizedAddress.substr(0, normalizedAddress.find(u'/'))));
    response = u"INTERFACE_CONFIGURED";
    const std::u16string reason = getNatUnavailableReason();
    if (!reason.empty()) {
        CoreLogger::warning("Interface " + toUtf8(interfaceName) + " configured without NAT: " + toUtf8(reason),
                            __FILE__, __LINE__);
        // Missing NAT does not fail the command. The reply then reads "INTERFACE_CONFIGURED
        // NAT_UNAVAILABLE " and the reason, so a client must test the beginning of the reply, not
        // the whole of it.
        response += u" NAT_UNAVAILABLE " + reason;
    }
}

void WireGuardHelperWin::handleSetIncrementalConfiguration(std::u16string_view arguments, std::u16string& response) {
    applyConfiguration(arguments, true, response);
}

void WireGuardHelperWin::handleSetConfiguration(std::u16string_view arguments, std::u16string& response) {
    applyConfiguration(arguments, false, response);
}

// Common path of both SET commands. The checks come first, then the routes to the peers, then the
// set itself; the bookkeeping follows only after a set that succeeded.
void WireGuardHelperWin::applyConfiguration(std::u16string_view arguments, bool incremental, std::u16string& response) {
    const auto request = RequestArguments::configurationLines(std::u16string(arguments), incremental);
    response = u"CONFIGURATION_FAILED";
    if (!mayUseTunnel(request.interfaceName, incremental ? "SET_INCREMENTAL_CONFIGURATION" : "SET_CONFIGURATION") ||
        !isSendableConfiguration(request.interfaceName, request.lines)) {
        return;
    }
    // Runs before the peers are handed to the tunnel process. The hosts are held back in a local,
    // so a set that fails does not change the recorded ones.
    const auto hosts = network->routePeerEndpointsAroundTunnel(request.interfaceName, request.lines);
    bool portInUse = false;
    const bool applied = incremental ? setIncrementalConfiguration(request.interfaceName, request.lines, portInUse)
                                     : setConfiguration(request.interfaceName, request.lines, portInUse);
    if (!applied) {
        // The suffix tells a client that the listen port was the obstacle; the first word is the
        // same for either failure.
        response = portInUse ? u"CONFIGURATION_FAILED PORT_IN_USE" : u"CONFIGURATION_FAILED";
        return;
    }
    // When routing gave no host list, the earlier record is left as it is rather than emptied.
    if (hosts) recordPeerEndpointHosts(request.interfaceName, *hosts);
    std::string setText;
    for (const auto& line : toUtf8Lines(request.lines)) setText += line + "\n";
    // The port is read from the lines just sent, joined one per line. An update that names no
    // positive listen port tells the network configuration nothing.
    if (const int port = parseUapiListenPort(setText); port > 0) {
        network->tunnelListensOn(request.interfaceName, static_cast<std::uint16_t>(port));
    }
    response = u"CONFIGURATION_SET";
}

void WireGuardHelperWin::handleSetServerEndpointIp(std::u16string_view arguments, std::u16string& response) {
    RequestArguments words{std::u16string(arguments)};
    const std::u16string host = words.nextWord();
    const std::u16string tunnel = words.nextWord();
    // The tunnel word may be a name that stands for a full tunnel and not an interface, hence
    // mayUseTunnelName() here and in the routing-exception commands below.
    const bool set = mayUseTunnelName(tunnel, "SET_SERVER_ENDPOINT_IP") && network->setServerEndpointIp(host, tunnel);
    response = set ? u"SERVER_ENDPOINT_IP_SET" : u"SERVER_ENDPOINT_IP_FAILED";
}

void WireGuardHelperWin::handleAddRoutingException(std::u16string_view arguments, std::u16string& response) {
    RequestArguments words{std::u16string(arguments)};
    const std::u16string host = words.nextWord();
    const std::u16string tunnel = words.nextWord();
    const bool added = mayUseTunnelName(tunnel, "ADD_ROUTING_EXCEPTION") && network->addRoutingException(host, tunnel);
    response = added ? u"ROUTING_EXCEPTION_ADDED" : u"ROUTING_EXCEPTION_FAILED";
}

void WireGuardHelperWin::handleRemoveRoutingException(std::u16string_view arguments, std::u16string& response) {
    RequestArguments words{std::u16string(arguments)};
    const std::u16string host = words.nextWord();
    const std::u16string tunnel = words.nextWord();
    const bool removed =
        mayUseTunnelName(tunnel, "REMOVE_ROUTING_EXCEPTION") && network->removeRoutingException(host, tunnel);
    response = removed ? u"ROUTING_EXCEPTION_REMOVED" : u"ROUTING_EXCEPTION_REMOVAL_FAILED";
}

void WireGuardHelperWin::handleUpdateRoutingExceptions(std::u16string_view arguments, std::u16string& response) {
    // The whole rest is one name: blanks at its ends are cut, those inside it stay.
    const std::u16string tunnel = restTrimmed(arguments);
    const bool updated = mayUseTunnelName(tunnel, "UPDATE_ROUTING_EXCEPTIONS_FOR_INTERFACE") &&
                         network->updateRoutingExceptionsForInterface(tunnel);
    response = updated ? u"ROUTING_EXCEPTIONS_UPDATED" : u"ROUTING_EXCEPTIONS_UPDATE_FAILED";
}

void WireGuardHelperWin::handleShutdown(std::u16string_view, std::u16string& response) {
    response = u"OK";
    if (!requestCaller.isRoot()) {
        // The caller's own tunnels go first, so whatever is left in instances afterwards blocks
        // the shutdown. When nothing is left, a member's SHUTDOWN stops the helper just as root's
        // does.
        removeCallersTunnelsAndPorts();
        // Stopping the helper would end other users' tunnels too.
        if (!instances.empty()) {
            CoreLogger::warning("SHUTDOWN from uid " + std::to_string(requestCaller.uid) +
                                    " ended that user's tunnels only; other users' tunnels still run",
                                __FILE__, __LINE__);
            return;
        }
    }
    CoreLogger::info("SHUTDOWN command received. Stopping all instances and exiting service loop.", __FILE__, __LINE__);
    stopAllInstances();
    response = u"OK";
    // This merely clears the flag and wakes run(). The server must not be stopped from here,
    // because stopping joins the thread that is serving this request.
    requestStop();
}

// Finds the full tunnel that a tunnel depends on: the tunnel itself, then a remembered match, then
// a search for the one unclaimed full tunnel with host among its peers. A match found by the
// search is recorded, so later calls succeed without a host. It changes the routing records and
// reads requestCaller, so the request lock must be held.
std::optional<std::u16string> WireGuardHelperWin::fullTunnelFor(const std::u16string& tunnel,
                                                                const std::optional<std::u16string>& host) {
    if (isFullTunnel(tunnel)) return tunnel;
    // An ordinary tunnel interface that is not a full tunnel itself depends on none.
    if (tunnel.size() > 4 && startsWith(tunnel, u"utun") &&
        std::all_of(tunnel.begin() + 4, tunnel.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
        // The length test above matters: for the bare name "utun", all_of over no characters would
        // be true.
        return std::nullopt;
    }
    const auto recorded = routing.tunnelFullTunnels.find(tunnel);
    if (recorded != routing.tunnelFullTunnels.end()) {
        if (isFullTunnel(recorded->second)) return recorded->second;
        // The remembered full tunnel has lost its routes, so the record is dropped and the search
        // below may find a new one.
        routing.tunnelFullTunnels.erase(recorded);
    }
    if (!host) return std::nullopt;
    std::optional<std::u16string> candidate;
    for (const auto& entry : routing.peerEndpointExceptions) {
        const std::u16string& fullTunnel = entry.first;
        const std::vector<std::u16string>& hosts = entry.second;
        if (!isFullTunnel(fullTunnel) || std::find(hosts.begin(), hosts.end(), *host) == hosts.end()) continue;
        // Another user's full tunnel is never the one a name of this caller's runs on.
        if (!requestCaller.isRoot() && !callerOwns(fullTunnel)) continue;
        // A full tunnel already recorded for some name is not offered to another. If utun3 and
        // utun5 both have the host and utun3 is claimed, the result is utun5; with neither claimed
        // there is no answer.
        const bool claimed = std::any_of(routing.tunnelFullTunnels.begin(), routing.tunnelFullTunnels.end(),
                                         [&fullTunnel](const auto& entry) { return entry.second == fullTunnel; });
        if (claimed) continue;
        // Two unclaimed full tunnels with this peer: the tunnel's dependency is ambiguous.
        if (candidate) return std::nullopt;
        candidate = fullTunnel;
    }
    if (!candidate) return std::nullopt;
    routing.tunnelFullTunnels[tunnel] = *candidate;
    CoreLogger::info("Tunnel " + toUtf8(tunnel) + " runs on full tunnel " + toUtf8(*candidate), __FILE__, __LINE__);
    return candidate;
}

std::u16string WireGuardHelperWin::interfaceForListenPort(std::uint16_t port) {
    // Keeps a tunnel that reports listen port 0 from matching.
    if (port == 0) return {};
    std::vector<std::u16string> names;
    // Only the caller's own tunnels send STUN requests for it.
    for (auto& [name, process] : instances) {
        // The names are copied out first, so getConfiguration() is not called in the middle of an
        // iteration over instances. Tunnels whose process has ended are passed over.
        if (process.isRunning() && callerOwns(name)) names.push_back(name);
    }
    for (const auto& name : names) {
        if (parseUapiListenPort(getConfiguration(name)) == port) return name;
    }
    return {};
}
