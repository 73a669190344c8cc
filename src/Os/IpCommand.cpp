#include "Os/IpCommand.h"

#include "Os/RouteTable.h"
#include "Os/SystemToolPath.h"

namespace Os {
namespace {

const std::string kOwnProtocol = std::to_string(RouteTable::kOwnRouteProtocol);

std::vector<std::string> ip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), IpCommand::toolPath());
    return arguments;
}

}  // namespace

std::string IpCommand::toolPath() {
    // An empty program name fails to start, which the command runner reports.
    return SystemToolPath::resolve("ip");
}

std::vector<std::string> IpCommand::flushIpv4Addresses(const std::string& interfaceName) {
    return ip({"-4", "address", "flush", "dev", interfaceName});
}

std::vector<std::string> IpCommand::addIpv4Address(const std::string& interfaceName, const std::string& prefix) {
    return ip({"-4", "address", "add", prefix, "dev", interfaceName});
}

std::vector<std::string> IpCommand::setMtuAndUp(const std::string& interfaceName, int mtu) {
    return ip({"link", "set", "dev", interfaceName, "mtu", std::to_string(mtu), "up"});
}

std::vector<std::string> IpCommand::setUp(const std::string& interfaceName) {
    return ip({"link", "set", "dev", interfaceName, "up"});
}

std::vector<std::string> IpCommand::addIpv6Address(const std::string& interfaceName, const std::string& address) {
    // No duplicate address detection: the address only has to exist for the routes to be usable.
    return ip({"-6", "address", "add", address, "dev", interfaceName, "nodad"});
}

std::vector<std::string> IpCommand::deleteIpv6Address(const std::string& interfaceName, const std::string& address) {
    return ip({"-6", "address", "del", address, "dev", interfaceName});
}

std::vector<std::string> IpCommand::addIpv6Route(const std::string& interfaceName, const std::string& prefix) {
    // "prepend" asks only to create: unlike "add" it is not refused because another interface, such as
    // another tunnel, has a route to the prefix with the same metric.
    return ip({"-6", "route", "prepend", prefix, "dev", interfaceName, "proto", kOwnProtocol});
}

std::vector<std::string> IpCommand::deleteIpv6Route(const std::string& interfaceName, const std::string& prefix) {
    return ip({"-6", "route", "del", prefix, "dev", interfaceName, "proto", kOwnProtocol});
}

}  // namespace Os
