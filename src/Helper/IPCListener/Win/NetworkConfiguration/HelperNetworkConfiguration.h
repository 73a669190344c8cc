/*
 * Ties the separate parts of the helper's network set-up together behind INetworkConfiguration.
 * The parts that need only commands or the state file are built in the constructor, while the two
 * routing objects come into being in attach, because they work on the helper's tables. Parts share
 * the command runner and the state directory, so the data members must keep an order in which
 * these come first.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Helper/IPCListener/Win/NetworkConfiguration/INetworkConfiguration.h"
#include "Helper/IPCListener/Win/NetworkConfiguration/InterfaceConfiguration.h"
#include "Helper/IPCListener/Win/NetworkConfiguration/Ipv6Blackhole.h"
#include "Helper/IPCListener/Win/NetworkConfiguration/UdpPortReservation.h"
#include "Helper/IPCListener/Win/ServerNat/ServerNat.h"
#include "Helper/IPCListener/Win/ServerNat/TunnelDns.h"
#include "Os/SystemCommandRunner.h"

// Only declared here, as they are used through pointers and references; the destructor is
// therefore defined in the source file.
class FullTunnelRouting;
class RoutingExceptions;
class WireGuardHelperWin;

// The helper's network configuration: interface addresses, MTU and routes, full-tunnel routing, routing
// exceptions, the IPv6 blackhole, UDP port reservation, and through their own classes the server NAT and
// the tunnel DNS. The routing tables it works on are the helper's, so it is attached to the helper before
// the helper runs.
class HelperNetworkConfiguration : public INetworkConfiguration {
public:
    // Recorded routes and port reservations go to the network state file of this directory.
    HelperNetworkConfiguration(std::string stateDirectory, const CommandExecution& runCommand);
    ~HelperNetworkConfiguration() override;

    // Creates the two routing objects. Until then the requests that need them are refused or
    // skipped.
    void attach(WireGuardHelperWin& helper);

    void cleanupPreviousRoutingExceptions() override;
    void removeNameResolutionPolicy(const std::u16string& reason) override;
    bool hasNameResolutionPolicy() const override;
    void removeRecordedRoutingExceptions() override;
    void removeLeftOverNatDiversion() override;
    void releaseLeftOverPortReservations() override;

    bool reserveUdpPort(int port, uid_t user) override;
    void releaseReservedUdpPorts() override;
    void releaseReservedUdpPortsOf(uid_t user) override;
    bool blackholeIpv6(const std::u16string& interfaceName, const std::u16string& address,
                       const std::vector<std::u16string>& routes) override;
    bool setDns(const std::u16string& interfaceName, const std::vector<std::u16string>& servers) override;
    void clearDns(const std::u16string& interfaceName) override;
    std::vector<std::u16string> dnsInterfaces() const override;

    bool configureInterface(const std::u16string& interfaceName, const std::u16string& address,
                            const std::vector<std::u16string>& routes) override;
    std::u16string natUnavailableReason() const override;
    void stopNatHandler(const std::string& stoppingLine) override;
    bool removeWinNat() override;
    std::vector<bool> ensureFirewallRules(const std::vector<FirewallRule>& rules) override;
    void tunnelListensOn(const std::u16string& interfaceName, std::uint16_t port) override;
    void interfaceRemoved(const std::u16string& interfaceName) override;

    std::optional<std::vector<std::u16string>> routePeerEndpointsAroundTunnel(
        const std::u16string& interfaceName, const std::vector<std::u16string>& uapiLines) override;
    bool setServerEndpointIp(const std::u16string& host, const std::u16string& tunnel) override;
    bool addRoutingException(const std::u16string& host, const std::u16string& tunnel) override;
    bool removeRoutingException(const std::u16string& host, const std::u16string& tunnel) override;
    bool updateRoutingExceptionsForInterface(const std::u16string& interfaceName) override;
    bool restoreOriginalRouting(const std::u16string& interfaceName) override;

private:
    // True once attach has run; nothing sets it back.
    bool attached() const;
    Os::StateFile networkState() const;

    // Declared first because networkState() reads it while later members are being initialized.
    std::string stateDirectory_;
    // Not owned, and null until attach.
    WireGuardHelperWin* helper_ = nullptr;
    // Handed to the port reservation, NAT and DNS members, so it is declared before them and
    // destroyed after them.
    Os::SystemCommandRunner systemCommands_;
    InterfaceConfiguration interfaces_;
    Ipv6Blackhole ipv6Blackhole_;
    UdpPortReservation portReservation_;
    // Null until attach, so its uses stand behind a check of attached(). Declared before
    // fullTunnelRouting_, which refers to it and is therefore destroyed first.
    std::unique_ptr<RoutingExceptions> routingExceptions_;
    std::unique_ptr<FullTunnelRouting> fullTunnelRouting_;
    // Its handler factory holds a pointer to this object.
    ServerNat serverNat_;
    TunnelDns tunnelDns_;
};
