/*
 * Gives a tunnel interface its IPv4 address, MTU and routes, and takes the routes away again.
 * Address and MTU are set by running ip commands, while routes go through Os::RouteTable in
 * batches that return one error code per route. The link has to be brought up by setMtu before
 * setRoutes can add routes through it. setRoutes remembers its list by interface name under a
 * mutex, and removeRoutes consumes that list, so only routes recorded there are removed.
 */
#include "Helper/IPCListener/Win/NetworkConfiguration/InterfaceConfiguration.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "Os/IpCommand.h"
#include "Os/NetworkInterface.h"
#include "Os/RouteTable.h"
#include "Utils/CoreLogger.h"

namespace {

constexpr int kBitsPerOctet = 8;
// Longer lists are logged as one summary line.
constexpr std::size_t kRoutesLoggedEach = 16;

// An on-link route of the interface to a canonical "a.b.c.d/n" prefix.
std::optional<Os::Ipv4Route> onLinkRoute(const std::string& prefix, int interfaceIndex) {
    const auto slash = prefix.find('/');
    in_addr destination{};
    if (slash == std::string::npos || ::inet_pton(AF_INET, prefix.substr(0, slash).c_str(), &destination) != 1) {
        return std::nullopt;
    }
    Os::Ipv4Route route;
    route.destination = destination.s_addr;
    route.prefixLength = static_cast<std::uint8_t>(std::stoi(prefix.substr(slash + 1)));
    route.interfaceIndex = interfaceIndex;
    return route;
}

std::string errorText(int code) {
    return "error " + std::to_string(code) + ": " + std::generic_category().message(code);
}

}  // namespace

InterfaceConfiguration::InterfaceConfiguration(CommandExecution runCommand) : runCommand_(std::move(runCommand)) {}

bool InterfaceConfiguration::isFullTunnelRequest(const std::vector<std::u16string>& routes) {
    const auto has = [&routes](const std::u16string& route) {
        return std::find(routes.begin(), routes.end(), route) != routes.end();
    };
    return has(u"0.0.0.0/0") || (has(u"0.0.0.0/1") && has(u"128.0.0.0/1"));
}

std::string InterfaceConfiguration::prefixLengthToNetmask(int prefixLength) {
    // Zero is handled apart because shifting a 32-bit value by 32 is undefined; the length must
    // not exceed 32. For 20 the shift is 12, the mask 0xFFFFF000 and the text 255.255.240.0.
    const std::uint32_t mask = prefixLength <= 0 ? 0 : 0xFFFFFFFFu << (32 - prefixLength);
    std::string text;
    for (int shift = 24; shift >= 0; shift -= kBitsPerOctet) {
        if (!text.empty()) text += '.';
        text += std::to_string((mask >> shift) & 0xFFu);
    }
    return text;
}

bool InterfaceConfiguration::setAddress(const std::string& interfaceName, const std::string& ip, int prefixLength) {
    std::string output;
    // Earlier addresses are flushed so that the new one does not merely join them. The result is
    // ignored; the add below decides.
    runCommand_(Os::IpCommand::flushIpv4Addresses(interfaceName), output);
    const auto command = Os::IpCommand::addIpv4Address(interfaceName, ip + "/" + std::to_string(prefixLength));
    CoreLogger::debug("Executing: " + commandText(command), __FILE__, __LINE__);
    if (!runCommand_(command, output)) {
        CoreLogger::error("Failed to configure IP address.", __FILE__, __LINE__);
        if (!output.empty()) CoreLogger::error("Command output: " + output, __FILE__, __LINE__);
        return false;
    }
    CoreLogger::info("Successfully configured IP address for interface: " + interfaceName, __FILE__, __LINE__);
    return true;
}

void InterfaceConfiguration::setMtu(const std::string& interfaceName) {
    // A new tunnel link starts down; routes through it need it up. One run of ip does both, and a refused MTU
    // still leaves the link to be brought up.
    const auto command = Os::IpCommand::setMtuAndUp(interfaceName, kTunnelMtu);
    CoreLogger::info("Setting MTU: " + commandText(command), __FILE__, __LINE__);
    std::string output;
    if (runCommand_(command, output)) {
        CoreLogger::info("Successfully set MTU to " + std::to_string(kTunnelMtu) + " for interface: " + interfaceName,
                         __FILE__, __LINE__);
        return;
    }
    CoreLogger::warning("Failed to set MTU for interface " + interfaceName + " (non-fatal)", __FILE__, __LINE__);
    if (!output.empty()) CoreLogger::warning("MTU command output: " + output, __FILE__, __LINE__);
    // Reached only when the joint command failed; a failure here too is just logged, as the method
    // reports nothing to its caller.
    if (!runCommand_(Os::IpCommand::setUp(interfaceName), output)) {
        CoreLogger::warning("Failed to bring interface " + interfaceName + " up: " + output, __FILE__, __LINE__);
    }
}

bool InterfaceConfiguration::setRoutes(const std::string& interfaceName, const std::vector<std::string>& routes) {
    const bool logEach = routes.size() <= kRoutesLoggedEach;
    if (logEach) {
        for (const auto& route : routes) CoreLogger::info("Adding route: " + route, __FILE__, __LINE__);
    } else {
        // front() and back() are valid here, since this branch has more than kRoutesLoggedEach
        // entries; an empty list takes the other one.
        CoreLogger::info(
            "Adding " + std::to_string(routes.size()) + " routes, " + routes.front() + " to " + routes.back(), __FILE__,
            __LINE__);
    }
    const auto index = Os::NetworkInterface::indexOf(interfaceName);
    if (!index) {
        CoreLogger::error("Failed to add routes to " + interfaceName + " (" + errorText(ENODEV) + ")", __FILE__,
                          __LINE__);
        return false;
    }
    // Every prefix is parsed before the route table is touched, so a bad one leaves the existing
    // routes as they were.
    std::vector<Os::Ipv4Route> wanted;
    for (const auto& prefix : routes) {
        const auto route = onLinkRoute(prefix, *index);
        if (!route) {
            CoreLogger::error("Not an IPv4 route prefix: " + prefix, __FILE__, __LINE__);
            return false;
        }
        wanted.push_back(*route);
    }
    // The helper's own routes to these prefixes go first, so that each is added again as configured now.
    Os::RouteTable::removeOwnIpv4(wanted);
    const std::vector<int> results = Os::RouteTable::addOwnIpv4(wanted);
    {
        // Recorded whatever the results say, so that removeRoutes also takes back the routes of a
        // batch that failed in part.
        const std::lock_guard lock(routesMutex_);
        routesByInterface_[interfaceName] = routes;
    }

    std::size_t present = 0;
    std::size_t failed = 0;
    for (std::size_t position = 0; position < routes.size(); ++position) {
        // The codes stand in the order of wanted, which was filled in the order of routes.
        const int code = results[position];
        if (code == 0 || code == EEXIST) {
            // Only this very route of the helper's own answers "exists".
            if (code == EEXIST && logEach) {
                CoreLogger::info("Route " + routes[position] + " already exists, continuing...", __FILE__, __LINE__);
            }
            present += code == EEXIST ? 1 : 0;
        } else if (failed++ == 0) {
            // Only the first failure is logged in detail. With 3 failures out of 40 there is this
            // line and then one summary of 3 of 40.
            CoreLogger::error("Failed to add route " + routes[position] + " (" + errorText(code) + ")", __FILE__,
                              __LINE__);
        }
    }
    if (failed > 1) {
        CoreLogger::error(std::to_string(failed) + " of " + std::to_string(routes.size()) +
                              " routes could not be added to " + interfaceName,
                          __FILE__, __LINE__);
    }
    if (!logEach && failed == 0) {
        CoreLogger::info("Added " + std::to_string(routes.size()) + " routes to " + interfaceName + " (" +
                             std::to_string(present) + " already there)",
                         __FILE__, __LINE__);
    }
    // A route that already exists counts as success, and an empty list succeeds too.
    return failed == 0;
}

void InterfaceConfiguration::removeRoutes(const std::string& interfaceName) {
    std::vector<std::string> routes;
    {
        // The lock is held only while the list is taken out, not during the slower route removal.
        // As the entry is erased at once, a second call for the same interface finds nothing and
        // returns.
        const std::lock_guard lock(routesMutex_);
        const auto recorded = routesByInterface_.find(interfaceName);
        if (recorded == routesByInterface_.end()) return;
        routes = std::move(recorded->second);
        routesByInterface_.erase(recorded);
    }
    if (routes.empty()) return;
    CoreLogger::info(
        "Cleaning up " + std::to_string(routes.size()) + " VPN subnet routes for interface: " + interfaceName, __FILE__,
        __LINE__);
    const auto index = Os::NetworkInterface::indexOf(interfaceName);
    // Without an interface index no removal is tried, and this default reports ENODEV for each
    // route.
    std::vector<int> results(routes.size(), ENODEV);
    if (index) {
        std::vector<Os::Ipv4Route> owned;
        // The optional can be dereferenced unchecked because setRoutes records a list only after
        // each of its prefixes passed onLinkRoute.
        for (const auto& prefix : routes) owned.push_back(*onLinkRoute(prefix, *index));
        results = Os::RouteTable::removeOwnIpv4(owned);
    }
    for (std::size_t position = 0; position < routes.size(); ++position) {
        if (results[position] == 0) {
            CoreLogger::info("Successfully removed route: " + routes[position], __FILE__, __LINE__);
        } else {
            CoreLogger::warning(
                "Failed to remove route " + routes[position] + " (may not exist): " + errorText(results[position]),
                __FILE__, __LINE__);
        }
    }
}
