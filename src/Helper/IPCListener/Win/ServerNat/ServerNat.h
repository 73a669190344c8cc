#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Helper/IPCListener/Win/ServerNat/HelperNftablesTable.h"
#include "Helper/IPCListener/Win/ServerNat/NATHandler.h"
#include "Helper/IPCListener/Win/ServerNat/NatHandlerFactory.h"
#include "Os/ICommandRunner.h"
#include "Os/Nftables.h"
#include "Os/StateFile.h"
#include "Platform/IpForwarding.h"

enum class NatMode { None = 0, WinNat = 1, WinDivert = 2 };

// Sharing the machine's network with a server tunnel's clients: IPv4 forwarding, then the helper's
// user-space NAT, else the kernel's NAT (an nftables masquerade for the tunnel's subnet), else no NAT
// with the reason of the last NAT tried kept for the reply. Also the helper's firewall rules. At most one NAT
// is in force. In its nftables tables the helper removes only the chains and rules it made.
class ServerNat {
public:
    using NatHandlerMaker = std::function<std::unique_ptr<NATHandler>(const NATHandler::Config&)>;
    // The IPv4 address of the host's default-route interface.
    using GatewayLookup = std::function<std::u16string()>;

    static constexpr const char* kWinNatInstanceName = "QuillmereWireGuardNat";
    static constexpr const char* kNatTableFamily = "ip";
    static constexpr const char* kNatTable = "quillmere_nat";
    static constexpr const char* kFirewallTableFamily = "inet";
    static constexpr const char* kFirewallTable = "quillmere";

    ServerNat(Os::ICommandRunner& runner, Os::StateFile networkState, GatewayLookup detectGatewayIp,
              NatHandlerMaker makeHandler = makeNatHandler);
    ~ServerNat();
    ServerNat(const ServerNat&) = delete;
    ServerNat& operator=(const ServerNat&) = delete;

    // The NAT step of a server tunnel's configuration; false only when forwarding cannot be enabled.
    bool setUp(const std::u16string& interfaceName, const std::u16string& vpnSubnet);
    void clearUnavailableReason();
    std::u16string unavailableReason() const;
    NatMode mode() const;
    std::u16string natInterface() const;

    // Stops and drops the user-space NAT.
    void stopNatHandler();
    // Removes the kernel NAT's chains and rules; true when nft ran successfully.
    bool removeWinNat();
    // nft is there and the kernel accepts a nat chain; otherwise failure says why not.
    bool isWinNatAvailable(std::string& failure);
    // The interface goes away: its NAT, if it is the one in force, goes with it.
    void removeInterface(const std::u16string& interfaceName);

    bool ensureFirewallRules(const std::u16string& ruleName, const std::u16string& programPath);
    bool removeFirewallRules();

private:
    bool startNatHandler(const std::u16string& interfaceName, const std::u16string& vpnSubnet,
                         const NATHandler::Config& config, std::string& failure);
    bool createWinNat(const std::u16string& interfaceName, const std::u16string& vpnSubnet, std::string& failure);
    bool removeOwnRules(const HelperNftablesTable& table, std::string& output);
    void resetNatState();
    bool addFirewallRule(const std::string& ruleName, const std::string& chain, std::string& output);

    Os::Nftables nftables;
    HelperNftablesTable natTable;
    HelperNftablesTable firewallTable;
    IpForwarding forwarding;
    GatewayLookup detectGatewayIp;
    NatHandlerMaker makeHandler;

    mutable std::mutex natMutex;
    std::unique_ptr<NATHandler> natHandler;
    std::optional<NATHandler::Config> activeNatConfig;
    NatMode natMode = NatMode::None;
    std::u16string natInterfaceName;
    std::u16string natSubnet;
    std::u16string natUnavailableReason;
    // Pipe thread only: whether a kernel NAT left from earlier is known to be gone.
    bool staleWinNatRemoved = false;
};
