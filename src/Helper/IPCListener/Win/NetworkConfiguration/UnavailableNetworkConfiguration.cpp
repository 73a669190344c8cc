/*
 * Refuses each operation here that would change the machine's network, so that a helper built
 * without network configuration still offers the whole interface. The bool methods build a short
 * phrase naming what was asked and pass it to refuse, which logs it and returns false as the
 * method's own result. routePeerEndpointsAroundTunnel alone logs nothing and answers with an
 * absent list. No state is kept, so the calls may come in any order and a repeated call fails the
 * same way.
 */
#include "Helper/IPCListener/Win/NetworkConfiguration/UnavailableNetworkConfiguration.h"

#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Utils/CoreLogger.h"

namespace {

// The operation has to read on after "Cannot": "reserve UDP port 51820" is logged as "Cannot
// reserve UDP port 51820: ...". File and line in the log are those of this function for every
// caller, so only the phrase tells the operations apart.
bool refuse(const std::string& operation) {
    CoreLogger::error("Cannot " + operation + ": this build of QuillmereHelper has no network configuration", __FILE__,
                      __LINE__);
    return false;
}

}  // namespace

// The user goes unnamed because no holder is recorded; the port appears only in the log.
bool UnavailableNetworkConfiguration::reserveUdpPort(int port, uid_t) {
    return refuse("reserve UDP port " + std::to_string(port));
}

bool UnavailableNetworkConfiguration::blackholeIpv6(const std::u16string& interfaceName, const std::u16string&,
                                                    const std::vector<std::u16string>&) {
    return refuse("block IPv6 on " + toUtf8(interfaceName));
}

bool UnavailableNetworkConfiguration::setDns(const std::u16string& interfaceName, const std::vector<std::u16string>&) {
    return refuse("set DNS servers on " + toUtf8(interfaceName));
}

bool UnavailableNetworkConfiguration::configureInterface(const std::u16string& interfaceName, const std::u16string&,
                                                         const std::vector<std::u16string>&) {
    return refuse("configure interface " + toUtf8(interfaceName));
}

std::optional<std::vector<std::u16string>> UnavailableNetworkConfiguration::routePeerEndpointsAroundTunnel(
    const std::u16string&, const std::vector<std::u16string>&) {
    // No full tunnel can exist without network configuration, so there is nothing to route around.
    return std::nullopt;
}

bool UnavailableNetworkConfiguration::setServerEndpointIp(const std::u16string& host, const std::u16string& tunnel) {
    return refuse("record server endpoint " + toUtf8(host) + " for " + toUtf8(tunnel));
}

bool UnavailableNetworkConfiguration::addRoutingException(const std::u16string& host, const std::u16string& tunnel) {
    return refuse("add a routing exception for " + toUtf8(host) + " on " + toUtf8(tunnel));
}

bool UnavailableNetworkConfiguration::removeRoutingException(const std::u16string& host, const std::u16string& tunnel) {
    return refuse("remove the routing exception for " + toUtf8(host) + " on " + toUtf8(tunnel));
}

bool UnavailableNetworkConfiguration::updateRoutingExceptionsForInterface(const std::u16string& interfaceName) {
    return refuse("update routing exceptions for " + toUtf8(interfaceName));
}

bool UnavailableNetworkConfiguration::restoreOriginalRouting(const std::u16string& interfaceName) {
    return refuse("restore the routing of " + toUtf8(interfaceName));
}
