#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Helper/IPCListener/Win/ServerNat/FirewallRule.h"
#include "Helper/IPCListener/Win/ServerNat/NATHandler.h"
#include "Os/ICommandRunner.h"
#include "Os/Nftables.h"
#include "Os/StateFile.h"
#include "Platform/HelperNftablesTable.h"
#include "Platform/IpForwarding.h"
#include "Platform/KernelNatTable.h"

enum class NatMode { None = 0, WinNat = 1, WinDivert = 2 };

// Sharing the machine's network with the server tunnels' clients: IPv4 forwarding, then the helper's
// user-space NAT, else the kernel's NAT (an nftables masquerade for the tunnel's subnet), else no NAT
// with the reason of the last NAT tried kept for the reply. Also the helper's firewall rules. Each server
// tunnel has a NAT of its own for its subnet: several users' servers share their networks at once, and
// removing one leaves the others' NAT in force. The user-space NAT serves all its tunnels from one port table,
// and a tunnel that takes another's subnet takes its NAT over. A restart of the user-space NAT (a new public
// address) that leaves tunnels without it gives each of them the kernel NAT, else none, with the reason logged.
// In its nftables tables the helper removes only the chains and rules it made, and of the kernel NAT only the
// removed tunnel's rule.
class ServerNat {
public:
    using NatHandlerMaker = std::function<std::unique_ptr<NATHandler>(const NATHandler::Config&)>;
    // The IPv4 address of the host's default-route interface.
    using GatewayLookup = std::function<std::u16string()>;

    static constexpr const char* kWinNatInstanceName = KernelNatTable::kRuleComment;
    static constexpr const char* kNatTableFamily = KernelNatTable::kFamily;
    static constexpr const char* kNatTable = KernelNatTable::kName;
    static constexpr const char* kFirewallTableFamily = "inet";
    static constexpr const char* kFirewallTable = "quillmere";

    ServerNat(Os::ICommandRunner& runner, Os::StateFile networkState, GatewayLookup detectGatewayIp,
              NatHandlerMaker makeHandler);
    ~ServerNat();
    ServerNat(const ServerNat&) = delete;
    ServerNat& operator=(const ServerNat&) = delete;

    // The NAT step of a server tunnel's configuration, with the tunnel's own address in the subnet; false only
    // when forwarding cannot be enabled.
    bool setUp(const std::u16string& interfaceName, const std::u16string& vpnSubnet,
               const std::u16string& tunnelAddress);
    void clearUnavailableReason();
    std::u16string unavailableReason() const;
    // The NAT in force for the tunnel.
    NatMode mode(const std::u16string& interfaceName) const;

    // Stops and drops the user-space NAT of every tunnel; the line is logged when one runs.
    void stopNatHandler(const std::string& stoppingLine);
    // Removes the kernel NAT's chains and rules of every tunnel; true when nft ran successfully.
    bool removeWinNat();
    // nft is there and the kernel accepts a nat chain; the log says why not otherwise.
    bool isWinNatAvailable();
    // The tunnel's listen port, which its user-space NAT lets by.
    void tunnelListensOn(const std::u16string& interfaceName, std::uint16_t port);
    // The interface goes away, and its NAT with it.
    void removeInterface(const std::u16string& interfaceName);

    // The rules missing from one listing of the table are added in one transaction. One result per rule: true
    // when it is in place afterwards.
    std::vector<bool> ensureFirewallRules(const std::vector<FirewallRule>& rules);
    bool removeFirewallRules();

private:
    struct TunnelNat {
        NatMode mode = NatMode::None;
        std::u16string subnet;
        NATHandler::OwnTunnel own;
    };
    // Another tunnel whose user-space NAT went with a restart, and why.
    struct LostNat {
        std::u16string interfaceName;
        TunnelNat tunnel;
        std::string reason;
    };

    // lost gets the other tunnels that a restart for the configuration left without the user-space NAT.
    bool startNatHandler(const std::u16string& interfaceName, const std::u16string& vpnSubnet,
                         const std::u16string& tunnelAddress, const NATHandler::Config& config, std::string& failure,
                         std::vector<LostNat>& lost);
    void restartNatHandler(const NATHandler::Config& config, std::vector<LostNat>& lost);
    // The kernel NAT, else none, for each tunnel the user-space NAT lost; kernelNat says whether it can be had.
    void fallBack(const std::vector<LostNat>& lost, bool kernelNat);
    bool createWinNat(const std::u16string& interfaceName, const std::u16string& vpnSubnet,
                      const NATHandler::OwnTunnel& own = {});
    // The kernel NAT rule of one subnet; true when nft ran successfully.
    bool removeKernelNatRule(const std::u16string& vpnSubnet);
    bool removeOwnRules(const HelperNftablesTable& table, std::string& output,
                        const HelperNftablesTable::OwnRule& among = {});
    // The tunnel's NAT and that of every other tunnel with an overlapping subnet.
    void releaseNat(const std::u16string& interfaceName, const std::u16string& vpnSubnet,
                    const std::u16string& tunnelAddress);
    void releaseTunnelNat(const std::u16string& interfaceName);
    bool anyTunnelOn(NatMode mode) const;
    void dropNatHandlerLocked();

    Os::Nftables nftables;
    HelperNftablesTable natTable;
    HelperNftablesTable firewallTable;
    IpForwarding forwarding;
    GatewayLookup detectGatewayIp;
    NatHandlerMaker makeHandler;

    mutable std::mutex natMutex;
    std::unique_ptr<NATHandler> natHandler;
    // The configuration the handler was made with; its subnet is the first tunnel's.
    std::optional<NATHandler::Config> activeNatConfig;
    std::map<std::u16string, TunnelNat> tunnelNats;
    std::u16string natUnavailableReason;
    // Pipe thread only: whether a kernel NAT left from earlier is known to be gone.
    bool staleWinNatRemoved = false;
};
