#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Helper/IPCListener/Win/ServerNat/FirewallRule.h"

// The helper's changes to the machine for a tunnel: addresses, routes and routing exceptions, DNS,
// firewall, forwarding, NAT and UDP port reservation. Results are false (with the reason in the log)
// when a step fails; none of the operations throws for bad arguments.
class INetworkConfiguration {
public:
    virtual ~INetworkConfiguration() = default;

    // Start-up clean-up of what an earlier helper left behind.
    virtual void cleanupPreviousRoutingExceptions() = 0;
    virtual void removeNameResolutionPolicy(const std::u16string& reason) = 0;
    virtual bool hasNameResolutionPolicy() const = 0;
    virtual void removeRecordedRoutingExceptions() = 0;
    // The user-space NAT's packet diversion left by a helper that did not stop cleanly.
    virtual void removeLeftOverNatDiversion() {}
    // The port reservations on record of a helper that did not stop cleanly.
    virtual void releaseLeftOverPortReservations() {}

    // A reservation of the port for the user.
    virtual bool reserveUdpPort(int port, uid_t user) = 0;
    // Takes back the UDP port reservations of this helper.
    virtual void releaseReservedUdpPorts() = 0;
    // Takes back the user's UDP port reservations; a port another user holds too stays reserved.
    virtual void releaseReservedUdpPortsOf(uid_t user) = 0;
    virtual bool blackholeIpv6(const std::u16string& interfaceName, const std::u16string& address,
                               const std::vector<std::u16string>& routes) = 0;
    virtual bool setDns(const std::u16string& interfaceName, const std::vector<std::u16string>& servers) = 0;
    virtual void clearDns(const std::u16string& interfaceName) = 0;
    // The interfaces that received DNS servers.
    virtual std::vector<std::u16string> dnsInterfaces() const = 0;

    // Address, MTU and routes; server mode also sets up forwarding, NAT and the health-check responder.
    virtual bool configureInterface(const std::u16string& interfaceName, const std::u16string& address,
                                    const std::vector<std::u16string>& routes) = 0;
    // Non-empty single line when the last server-mode configuration went on without NAT.
    virtual std::u16string natUnavailableReason() const = 0;
    // Stops the user-space NAT; the line is logged when one runs.
    virtual void stopNatHandler(const std::string& stoppingLine) = 0;
    virtual bool removeWinNat() = 0;

    // Rules that let programs' UDP traffic through; checked on every interface creation and never removed here.
    // One result per rule: true when it is in place afterwards.
    virtual std::vector<bool> ensureFirewallRules(const std::vector<FirewallRule>& rules) = 0;
    // The tunnel's process listens on this UDP port now: a server tunnel's NAT lets its datagrams by.
    virtual void tunnelListensOn(const std::u16string& /*interfaceName*/, std::uint16_t /*port*/) {}
    // The interface's process is gone: the NAT in force on it goes too.
    virtual void interfaceRemoved(const std::u16string& interfaceName) = 0;

    // For a full tunnel: routes the peers' endpoints around it and returns their hosts.
    virtual std::optional<std::vector<std::u16string>> routePeerEndpointsAroundTunnel(
        const std::u16string& interfaceName, const std::vector<std::u16string>& uapiLines) = 0;
    virtual bool setServerEndpointIp(const std::u16string& host, const std::u16string& tunnel) = 0;
    virtual bool addRoutingException(const std::u16string& host, const std::u16string& tunnel) = 0;
    virtual bool removeRoutingException(const std::u16string& host, const std::u16string& tunnel) = 0;
    virtual bool updateRoutingExceptionsForInterface(const std::u16string& interfaceName) = 0;
    virtual bool restoreOriginalRouting(const std::u16string& interfaceName) = 0;
};
