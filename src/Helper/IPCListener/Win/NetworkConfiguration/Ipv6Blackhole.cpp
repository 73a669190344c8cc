/*
 * Checks a request to send a tunnel's IPv6 traffic into the tunnel, then carries it out as a
 * series of ip commands: the address first, the routes after it. The arguments are all checked
 * before the first command runs, so a refused request changes nothing on the interface.
 * addAddressAndRoutes makes one pass and reports the failure it stopped at as text; blackholeIpv6
 * answers a failed pass by clearing the same address and routes and making a second one.
 */
#include "Helper/IPCListener/Win/NetworkConfiguration/Ipv6Blackhole.h"

#include "Helper/IPCListener/Win/Server/ArgumentValidation.h"
#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Os/IpCommand.h"
#include "Utils/CoreLogger.h"

Ipv6Blackhole::Ipv6Blackhole(CommandExecution runCommand) : runCommand_(std::move(runCommand)) {}

bool Ipv6Blackhole::blackholeIpv6(const std::u16string& interfaceName, const std::u16string& address,
                                  const std::vector<std::u16string>& routes) {
    if (interfaceName.empty() || address.empty() || routes.empty()) {
        CoreLogger::error("Invalid parameters for IPv6 blackhole.", __FILE__, __LINE__);
        return false;
    }
    if (!isValidInterfaceName(interfaceName)) {
        CoreLogger::error("Refusing invalid interface name for IPv6 blackhole: " + toUtf8(interfaceName), __FILE__,
                          __LINE__);
        return false;
    }
    // A list over the limit is refused whole, not cut short: 16 routes pass, 17 do not.
    if (routes.size() > kMaxRoutes) {
        CoreLogger::error("Refusing " + std::to_string(routes.size()) + " IPv6 blackhole routes for " +
                              toUtf8(interfaceName) + ": at most " + std::to_string(kMaxRoutes),
                          __FILE__, __LINE__);
        return false;
    }
    if (!isValidIpv6Prefix(address)) {
        CoreLogger::error("IPv6 blackhole address is not IPv6: " + toUtf8(address), __FILE__, __LINE__);
        return false;
    }
    for (const auto& route : routes) {
        if (!isValidIpv6Prefix(route)) {
            CoreLogger::error("IPv6 blackhole route is not IPv6: " + toUtf8(route), __FILE__, __LINE__);
            return false;
        }
    }
    const std::string name = toUtf8(interfaceName);
    const std::string prefixedAddress = toUtf8(address);
    // A new tunnel has none of them yet: only a set made again on the same interface, whose additions fail on
    // what is there, pays for clearing it first.
    std::string failure = addAddressAndRoutes(name, prefixedAddress, routes);
    if (!failure.empty()) {
        std::string output;
        // The deletion takes the address without its prefix length, so the text is cut at the
        // slash; with no slash, find gives npos and substr keeps it all. The results of the
        // deletions are ignored, because the first pass may have stopped before it added some of
        // these.
        runCommand_(Os::IpCommand::deleteIpv6Address(name, prefixedAddress.substr(0, prefixedAddress.find('/'))),
                    output);
        for (const auto& route : routes) runCommand_(Os::IpCommand::deleteIpv6Route(name, toUtf8(route)), output);
        failure = addAddressAndRoutes(name, prefixedAddress, routes);
    }
    if (!failure.empty()) {
        CoreLogger::error(failure, __FILE__, __LINE__);
        return false;
    }
    CoreLogger::info("IPv6 routed into the tunnel on " + name + " to be dropped", __FILE__, __LINE__);
    return true;
}

std::string Ipv6Blackhole::addAddressAndRoutes(const std::string& name, const std::string& prefixedAddress,
                                               const std::vector<std::u16string>& routes) {
    std::string output;
    const auto addressCommand = Os::IpCommand::addIpv6Address(name, prefixedAddress);
    CoreLogger::debug("Executing: " + commandText(addressCommand), __FILE__, __LINE__);
    if (!runCommand_(addressCommand, output)) return "Failed to add IPv6 blackhole address. Output: " + output;
    for (const auto& route : routes) {
        const auto routeCommand = Os::IpCommand::addIpv6Route(name, toUtf8(route));
        CoreLogger::debug("Executing: " + commandText(routeCommand), __FILE__, __LINE__);
        // What this pass added before the failure is not taken back here; blackholeIpv6 clears it
        // before the second pass.
        if (!runCommand_(routeCommand, output)) {
            return "Failed to add IPv6 blackhole route " + toUtf8(route) + ". Output: " + output;
        }
    }
    return {};
}
