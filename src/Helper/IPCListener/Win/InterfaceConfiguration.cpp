/*
 * Gives a tunnel interface its address, MTU and routes by running ip commands through the injected
 * runCommand_, which is the only state kept. Address and route failures are returned to the
 * caller, while MTU and link failures are only logged. addRoute has a second way: when the ip
 * command fails, it tries to install the route through an EndpointRouteRecord.
 */
#include "Helper/IPCListener/Win/InterfaceConfiguration.h"

#include <algorithm>

#include "Os/IpCommand.h"
#include "Platform/EndpointRouteRecord.h"
#include "Platform/SystemNetworkState.h"
#include "Utils/CoreLogger.h"

namespace {

constexpr std::uint32_t kFallbackRouteMetric = 256;
constexpr int kBitsPerOctet = 8;

}  // namespace

InterfaceConfiguration::InterfaceConfiguration(CommandExecution runCommand) : runCommand_(std::move(runCommand)) {}

bool InterfaceConfiguration::isFullTunnelRequest(const std::vector<std::u16string>& routes) {
    const auto has = [&routes](const std::u16string& route) {
        return std::find(routes.begin(), routes.end(), route) != routes.end();
    };
    // The two /1 halves together cover the whole IPv4 range, so one half alone does not count as a
    // full tunnel.
    return has(u"0.0.0.0/0") || (has(u"0.0.0.0/1") && has(u"128.0.0.0/1"));
}

std::string InterfaceConfiguration::prefixLengthToNetmask(int prefixLength) {
    // Zero is handled apart because shifting a 32-bit value by 32 is undefined; for the same
    // reason the length must not exceed 32. A length of 20 gives 0xFFFFFFFF << 12 = 0xFFFFF000,
    // printed as 255.255.240.0.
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
    // The result of the flush is ignored; whether the address can then be added decides the
    // outcome.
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
    const auto command = Os::IpCommand::setMtu(interfaceName, kTunnelMtu);
    CoreLogger::info("Setting MTU: " + commandText(command), __FILE__, __LINE__);
    std::string output;
    // A failed MTU command does not end the method: the link is still brought up below.
    if (runCommand_(command, output)) {
        CoreLogger::info("Successfully set MTU to " + std::to_string(kTunnelMtu) + " for interface: " + interfaceName,
                         __FILE__, __LINE__);
    } else {
        CoreLogger::warning("Failed to set MTU for interface " + interfaceName + " (non-fatal)", __FILE__, __LINE__);
        if (!output.empty()) CoreLogger::warning("MTU command output: " + output, __FILE__, __LINE__);
    }
    // A new tunnel link starts down; routes through it need it up.
    if (!runCommand_(Os::IpCommand::setUp(interfaceName), output)) {
        CoreLogger::warning("Failed to bring interface " + interfaceName + " up: " + output, __FILE__, __LINE__);
    }
}

bool InterfaceConfiguration::addRoute(const std::string& interfaceName, const std::string& route) {
    CoreLogger::info("Adding route: " + route, __FILE__, __LINE__);
    std::string output;
    // This fails when there is no earlier route to delete, which is the normal first case, so its
    // result is not checked.
    runCommand_(Os::IpCommand::deleteIpv4Route(interfaceName, route), output);
    const auto command = Os::IpCommand::addIpv4Route(interfaceName, route);
    CoreLogger::debug("Executing: " + commandText(command), __FILE__, __LINE__);
    // A separate string, so that the messages below quote the add command and not what the delete
    // printed.
    std::string addOutput;
    if (runCommand_(command, addOutput)) return true;

    const auto slash = route.find('/');
    // Stays at this value when the interface lookup finds nothing, which leads to the error return
    // at the end.
    int code = EndpointRouteRecord::kNotFound;
    if (const auto luid = SystemNetworkState::interfaceLuidFromAlias(interfaceName)) {
        const EndpointRouteRecord record{
            route.substr(0, slash), static_cast<std::uint8_t>(std::stoi(route.substr(slash + 1))), "0.0.0.0", *luid};
        code = record.install(kFallbackRouteMetric);
    }
    if (code == EndpointRouteRecord::kAlreadyPresent) {
        CoreLogger::info("Route " + route + " already exists, continuing...", __FILE__, __LINE__);
        return true;
    }
    if (code == EndpointRouteRecord::kInstalled) {
        CoreLogger::info("Added route " + route + " through the route table after ip failed: " + addOutput, __FILE__,
                         __LINE__);
        return true;
    }
    CoreLogger::error("Failed to add route " + route + " (error " + std::to_string(code) + "): " + addOutput, __FILE__,
                      __LINE__);
    return false;
}
