/*
 * Carries out the helper's network changes by handing each request to the object in charge of that
 * part, and joins several of them into one sequence when a tunnel interface is configured. There,
 * names, prefixes and the route count are checked before the first change; then address, MTU,
 * routes and, for a server, NAT follow in that order. Requests that touch routing exceptions or
 * full-tunnel routes work on tables held by the helper, so they are refused or skipped until
 * attach has run. Port reservations, routing exceptions and NAT handlers are given the same state
 * file.
 */
#include "Helper/IPCListener/Win/NetworkConfiguration/HelperNetworkConfiguration.h"

#include "Helper/IPCListener/Win/NetworkConfiguration/FullTunnelRouting.h"
#include "Helper/IPCListener/Win/NetworkConfiguration/RoutingExceptions.h"
#include "Helper/IPCListener/Win/Server/ArgumentValidation.h"
#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Helper/IPCListener/Win/Server/WireGuardHelperWin.h"
#include "Helper/IPCListener/Win/ServerNat/NatHandlerFactory.h"
#include "Helper/IPCListener/Win/UserSpaceNat/NatDiversion.h"
#include "Platform/RecordedPortReservation.h"
#include "Platform/SystemNetworkState.h"
#include "Utils/CoreLogger.h"

namespace {

// Returns false in every case, so that a caller can log the refusal and answer with it in one
// statement.
bool refuseDetached(const std::string& operation) {
    CoreLogger::error("Cannot " + operation + ": network configuration is not attached to the helper", __FILE__,
                      __LINE__);
    return false;
}

}  // namespace

// Members are initialized in the order of their declaration. stateDirectory_ comes first because
// networkState() reads it in the later initializers, when the parameter is already moved from. The
// lambda keeps a pointer to this object and builds the state file anew for each handler.
HelperNetworkConfiguration::HelperNetworkConfiguration(std::string stateDirectory, const CommandExecution& runCommand)
    : stateDirectory_(std::move(stateDirectory)),
      interfaces_(runCommand),
      ipv6Blackhole_(runCommand),
      portReservation_(systemCommands_, networkState()),
      serverNat_(systemCommands_, networkState(), &FullTunnelRouting::detectGatewayIp,
                 [this](const NATHandler::Config& config) { return makeNatHandler(config, networkState()); }),
      tunnelDns_(systemCommands_, NameResolutionPolicy::Settings::detect(stateDirectory_)) {}

// Defined here, where RoutingExceptions and FullTunnelRouting are complete types, which the
// unique_ptr members need to delete them.
HelperNetworkConfiguration::~HelperNetworkConfiguration() = default;

// Has to run before the first routing request. FullTunnelRouting keeps a reference to the helper's
// routing records, so the helper must live as long as that object is used.
void HelperNetworkConfiguration::attach(WireGuardHelperWin& helper) {
    helper_ = &helper;
    // The record of what must be undone after a crash is written there as changes are made.
    std::string error;
    // Only a warning: the routing objects are created all the same, so an unusable state directory
    // does not keep the helper from configuring tunnels.
    if (!SystemNetworkState::prepareStateDirectory(stateDirectory_, error)) {
        CoreLogger::warning("Cannot use the state directory " + stateDirectory_ + ": " + error, __FILE__, __LINE__);
    }
    // Created first because FullTunnelRouting keeps a reference to it.
    routingExceptions_ = std::make_unique<RoutingExceptions>(helper, networkState());
    fullTunnelRouting_ = std::make_unique<FullTunnelRouting>(helper.routingRecords(), *routingExceptions_);
}

bool HelperNetworkConfiguration::attached() const { return helper_ != nullptr; }

// Builds a new StateFile on each call, but for the same path, so that the parts using it record
// into one file.
Os::StateFile HelperNetworkConfiguration::networkState() const {
    return Os::StateFile(SystemNetworkState::stateFilePath(stateDirectory_));
}

void HelperNetworkConfiguration::cleanupPreviousRoutingExceptions() {
    if (!attached()) {
        refuseDetached("clean up routing exceptions");
        return;
    }
    routingExceptions_->cleanupPreviousRoutingExceptions();
}

// Needs no attached helper, as a temporary NatDiversion works from the command runner alone.
void HelperNetworkConfiguration::removeLeftOverNatDiversion() { NatDiversion(systemCommands_).removeAll(); }

void HelperNetworkConfiguration::releaseLeftOverPortReservations() {
    std::string message;
    const bool released = RecordedPortReservation::releaseLeftOvers(systemCommands_, networkState(), message);
    // An empty message means there is nothing to report, whatever the result; otherwise the result
    // only picks the log level.
    if (message.empty()) return;
    if (released) {
        CoreLogger::info("Left by a previous helper: " + message, __FILE__, __LINE__);
    } else {
        CoreLogger::warning("Left by a previous helper: " + message, __FILE__, __LINE__);
    }
}

void HelperNetworkConfiguration::removeNameResolutionPolicy(const std::u16string& reason) {
    tunnelDns_.removeNameResolutionPolicy(toUtf8(reason));
}

bool HelperNetworkConfiguration::hasNameResolutionPolicy() const { return tunnelDns_.hasNameResolutionPolicy(); }

// Takes down the full-tunnel routing of the recorded interfaces the helper still has state for,
// then forgets the requests. Without a helper there are no records, so it returns without a log
// line.
void HelperNetworkConfiguration::removeRecordedRoutingExceptions() {
    if (!attached()) return;
    RoutingRecords& records = helper_->routingRecords();
    // The names are copied out first because restoreOriginalRouting changes the records while it
    // works, which could invalidate an iterator running over them. A tunnel found in two tables,
    // say tunnelRoutes and fullTunnelGateways, is listed twice.
    std::vector<std::u16string> names;
    const auto collect = [&names](const auto& table) {
        for (const auto& entry : table) names.push_back(entry.first);
    };
    collect(records.tunnelRoutes);
    collect(records.fullTunnelGateways);
    collect(records.installedRoutingExceptions);
    collect(records.peerEndpointExceptions);
    for (const auto& name : names) {
        if (helper_->hasInterfaceState(name)) fullTunnelRouting_->restoreOriginalRouting(name);
    }
    // installedRoutingExceptions, tunnelRoutes and fullTunnelGateways are not cleared here, so
    // that a route that could not be deleted stays on record.
    records.serverEndpointIps.clear();
    records.tunnelFullTunnels.clear();
    records.peerEndpointExceptions.clear();
    records.requestedExceptions.clear();
    if (const std::size_t left = routingExceptions_->installedRouteCount(); left > 0) {
        CoreLogger::warning(std::to_string(left) +
                                " routing exception route(s) could not be deleted; they stay recorded for the next "
                                "helper start",
                            __FILE__, __LINE__);
    }
}

bool HelperNetworkConfiguration::reserveUdpPort(int port, uid_t user) {
    return portReservation_.reserveUdpPort(port, user);
}

void HelperNetworkConfiguration::releaseReservedUdpPorts() { portReservation_.releaseReservedPorts(); }

void HelperNetworkConfiguration::releaseReservedUdpPortsOf(uid_t user) {
    portReservation_.releaseReservedPortsOf(user);
}

bool HelperNetworkConfiguration::blackholeIpv6(const std::u16string& interfaceName, const std::u16string& address,
                                               const std::vector<std::u16string>& routes) {
    return ipv6Blackhole_.blackholeIpv6(interfaceName, address, routes);
}

bool HelperNetworkConfiguration::setDns(const std::u16string& interfaceName,
                                        const std::vector<std::u16string>& servers) {
    // Without a helper the full-tunnel flag is false, and testing attached() first keeps the null
    // pointer from being followed; the servers are passed on all the same.
    return tunnelDns_.setDns(interfaceName, servers, attached() && helper_->isFullTunnel(interfaceName));
}

void HelperNetworkConfiguration::clearDns(const std::u16string& interfaceName) { tunnelDns_.clearDns(interfaceName); }

std::vector<std::u16string> HelperNetworkConfiguration::dnsInterfaces() const { return tunnelDns_.dnsInterfaces(); }

bool HelperNetworkConfiguration::configureInterface(const std::u16string& interfaceName, const std::u16string& address,
                                                    const std::vector<std::u16string>& routes) {
    if (interfaceName.empty() || address.empty()) {
        CoreLogger::error("Invalid parameters for configuring interface.", __FILE__, __LINE__);
        return false;
    }
    if (!isValidInterfaceName(interfaceName)) {
        CoreLogger::error("Refusing invalid interface name: " + toUtf8(interfaceName), __FILE__, __LINE__);
        return false;
    }
    // A failure word, not an exception, so that the failed interface is cleaned up like any other.
    if (routes.empty()) {
        CoreLogger::error("Routes parameter is empty. A VPN subnet is required.", __FILE__, __LINE__);
        return false;
    }
    if (routes.size() > InterfaceConfiguration::kMaxRoutes) {
        CoreLogger::error("Refusing " + std::to_string(routes.size()) + " routes for " + toUtf8(interfaceName) +
                              ": at most " + std::to_string(InterfaceConfiguration::kMaxRoutes) +
                              " in one configuration",
                          __FILE__, __LINE__);
        return false;
    }
    if (!attached()) return refuseDetached("configure interface " + toUtf8(interfaceName));
    const bool clientTunnel = InterfaceConfiguration::isFullTunnelRequest(routes);
    CoreLogger::info(std::string("Detected mode: ") + (clientTunnel ? "CLIENT" : "SERVER"), __FILE__, __LINE__);

    std::u16string subnet;
    if (!normalizeIpv4Cidr(routes.front(), subnet)) {
        CoreLogger::error("Invalid VPN subnet specified: " + toUtf8(routes.front()), __FILE__, __LINE__);
        return false;
    }
    CoreLogger::info("Using VPN Subnet: " + toUtf8(subnet), __FILE__, __LINE__);
    std::u16string canonicalAddress;
    if (!normalizeIpv4Cidr(address, canonicalAddress)) {
        CoreLogger::error("Invalid address CIDR specified: " + toUtf8(address), __FILE__, __LINE__);
        return false;
    }
    // All routes are normalized before the first change to the machine, so one bad prefix refuses
    // the configuration with the interface untouched.
    std::vector<std::string> canonicalRoutes;
    for (const auto& route : routes) {
        std::u16string canonical;
        if (!normalizeIpv4Cidr(route, canonical)) {
            CoreLogger::error("Invalid route CIDR specified: " + toUtf8(route), __FILE__, __LINE__);
            return false;
        }
        canonicalRoutes.push_back(toUtf8(canonical));
    }
    const std::string name = toUtf8(interfaceName);
    const std::string addressText = toUtf8(canonicalAddress);
    const auto slash = addressText.find('/');
    const std::string ip = addressText.substr(0, slash);
    const int prefixLength = std::stoi(addressText.substr(slash + 1));
    CoreLogger::info("Configuring interface: " + name + " with IP: " + ip +
                         " and Netmask: " + InterfaceConfiguration::prefixLengthToNetmask(prefixLength),
                     __FILE__, __LINE__);

    // The order matters: setMtu also brings the link up, which the routes added after it need. A
    // refused MTU does not stop the configuration.
    if (!interfaces_.setAddress(name, ip, prefixLength)) return false;
    interfaces_.setMtu(name);
    CoreLogger::info("Adding routes for interface: " + name, __FILE__, __LINE__);
    if (clientTunnel) {
        CoreLogger::info("Configuring full tunnel routing for Linux", __FILE__, __LINE__);
        if (!fullTunnelRouting_->configureFullTunnelRouting(interfaceName)) {
            CoreLogger::error("Failed to configure full tunnel routing", __FILE__, __LINE__);
            return false;
        }
    }
    std::vector<std::string> subnetRoutes;
    for (auto& route : canonicalRoutes) {
        if (route == "0.0.0.0/0") {
            CoreLogger::info("Skipping route " + route + " - already configured by full tunnel routing", __FILE__,
                             __LINE__);
            continue;
        }
        subnetRoutes.push_back(std::move(route));
    }
    if (!interfaces_.setRoutes(name, subnetRoutes)) return false;
    // Cleared for a client too; otherwise a reason left by an earlier server configuration would
    // still be given out by natUnavailableReason().
    serverNat_.clearUnavailableReason();
    if (clientTunnel) {
        CoreLogger::info("Client mode detected \u2014 skipping NAT setup.", __FILE__, __LINE__);
    } else if (!serverNat_.setUp(interfaceName, subnet, canonicalAddress.substr(0, canonicalAddress.find(u'/')))) {
        // Only a false from setUp fails the configuration; going on without NAT is told through
        // natUnavailableReason() instead.
        return false;
    }
    CoreLogger::info("Successfully configured interface: " + name, __FILE__, __LINE__);
    return true;
}

std::u16string HelperNetworkConfiguration::natUnavailableReason() const { return serverNat_.unavailableReason(); }

void HelperNetworkConfiguration::stopNatHandler(const std::string& stoppingLine) {
    serverNat_.stopNatHandler(stoppingLine);
}

bool HelperNetworkConfiguration::removeWinNat() { return serverNat_.removeWinNat(); }

std::vector<bool> HelperNetworkConfiguration::ensureFirewallRules(const std::vector<FirewallRule>& rules) {
    return serverNat_.ensureFirewallRules(rules);
}

void HelperNetworkConfiguration::tunnelListensOn(const std::u16string& interfaceName, std::uint16_t port) {
    serverNat_.tunnelListensOn(interfaceName, port);
}

// Covers the routes recorded by setRoutes and the interface's NAT; the full-tunnel routes are
// taken down by restoreOriginalRouting.
void HelperNetworkConfiguration::interfaceRemoved(const std::u16string& interfaceName) {
    interfaces_.removeRoutes(toUtf8(interfaceName));
    serverNat_.removeInterface(interfaceName);
}

std::optional<std::vector<std::u16string>> HelperNetworkConfiguration::routePeerEndpointsAroundTunnel(
    const std::u16string& interfaceName, const std::vector<std::u16string>& uapiLines) {
    // No value, rather than an empty list, tells the caller that there was no helper to work with.
    if (!attached()) return std::nullopt;
    return routingExceptions_->routePeerEndpointsAroundTunnel(interfaceName, uapiLines);
}

bool HelperNetworkConfiguration::setServerEndpointIp(const std::u16string& host, const std::u16string& tunnel) {
    if (!attached()) return refuseDetached("record a server endpoint");
    return routingExceptions_->setServerEndpointIp(host, tunnel);
}

bool HelperNetworkConfiguration::addRoutingException(const std::u16string& host, const std::u16string& tunnel) {
    if (!attached()) return refuseDetached("add a routing exception");
    return routingExceptions_->addRoutingException(host, tunnel);
}

bool HelperNetworkConfiguration::removeRoutingException(const std::u16string& host, const std::u16string& tunnel) {
    if (!attached()) return refuseDetached("remove a routing exception");
    return routingExceptions_->removeRoutingException(host, tunnel);
}

bool HelperNetworkConfiguration::updateRoutingExceptionsForInterface(const std::u16string& interfaceName) {
    if (!attached()) return refuseDetached("update routing exceptions");
    return routingExceptions_->updateRoutingExceptionsForInterface(interfaceName);
}

// With a helper attached the result is true even if a route could not be deleted, as such failures
// are only logged; false means there was no helper.
bool HelperNetworkConfiguration::restoreOriginalRouting(const std::u16string& interfaceName) {
    if (!attached()) return refuseDetached("restore routing");
    return fullTunnelRouting_->restoreOriginalRouting(interfaceName);
}
