#include "Helper/IPCListener/Win/ServerNat/ServerNat.h"

#include <arpa/inet.h>

#include <algorithm>
#include <exception>

#include "Helper/IPCListener/Win/Server/ArgumentValidation.h"
#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Utils/CoreLogger.h"

namespace {

constexpr std::size_t kMaxFirewallRuleNameBytes = 64;

// The same kind of chain as the NAT table's: when the kernel refuses it, there is no kernel NAT to be had.
const std::string kNatProbeRuleset =
    "table ip quillmere_nat_probe {\n"
    "\tchain postrouting { type nat hook postrouting priority srcnat; policy accept; }\n"
    "}\n";

const std::string kNatRuleComment = std::string("comment \"") + ServerNat::kWinNatInstanceName + "\"";
const std::string kNatChain = "postrouting";
const std::string kFirewallInputChain = "input";
const std::string kFirewallOutputChain = "output";

// a.b.c.d/n with the host bits cleared, as nft wants a prefix; absent for anything that is not a prefix.
std::optional<std::string> networkPrefix(const std::u16string& subnet) {
    std::u16string canonical;
    if (!normalizeIpv4Cidr(subnet, canonical)) return std::nullopt;
    const std::string text = toUtf8(canonical);
    const auto slash = text.find('/');
    const int prefixLength = std::stoi(text.substr(slash + 1));
    in_addr address{};
    if (inet_pton(AF_INET, text.substr(0, slash).c_str(), &address) != 1) return std::nullopt;
    const std::uint32_t mask = prefixLength == 0 ? 0 : 0xFFFFFFFFu << (32 - prefixLength);
    address.s_addr = htonl(ntohl(address.s_addr) & mask);
    char network[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, network, sizeof(network));
    return std::string(network) + "/" + std::to_string(prefixLength);
}

// The masquerade for the clients' traffic that leaves the subnet; only a connection's first packet runs through
// the chain. Once a nat chain exists, conntrack follows every packet, the server's own traffic included: a notrack
// rule for that traffic costs each packet more than the conntrack lookup it saves (measured).
HelperNftablesTable::Rule natRule(const std::string& prefix) {
    return {kNatChain, "ip saddr " + prefix + " ip daddr != " + prefix + " masquerade " + kNatRuleComment};
}

// nftables cannot tell which program owns a socket, so the rule admits UDP as such.
std::string firewallStatement(const std::string& ruleName) {
    return "meta l4proto udp accept comment \"" + ruleName + "\"";
}

bool isSafeRuleName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxFirewallRuleNameBytes &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
           });
}

std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\t', ' ');
    return text;
}

}  // namespace

ServerNat::ServerNat(Os::ICommandRunner& runner, Os::StateFile networkState, GatewayLookup gatewayLookup,
                     NatHandlerMaker handlerMaker)
    : nftables(runner),
      natTable(nftables, kNatTableFamily, kNatTable,
               {{kNatChain, "type nat hook postrouting priority srcnat; policy accept;"}},
               [](const Os::NftablesTableListing::Rule& rule) { return rule.comment == kWinNatInstanceName; }),
      // nftables cannot let through what another table drops, and the helper's rules only accept: they cannot
      // change a verdict. They sit in chains without a hook, where an administrator sees what the helper's programs
      // need, and no packet pays for them.
      firewallTable(nftables, kFirewallTableFamily, kFirewallTable,
                    {{kFirewallInputChain, ""}, {kFirewallOutputChain, ""}},
                    [](const Os::NftablesTableListing::Rule& rule) {
                        return isSafeRuleName(rule.comment) && rule.text == firewallStatement(rule.comment);
                    }),
      forwarding(runner, std::move(networkState)),
      detectGatewayIp(std::move(gatewayLookup)),
      makeHandler(std::move(handlerMaker)) {}

ServerNat::~ServerNat() { stopNatHandler(); }

bool ServerNat::setUp(const std::u16string& interfaceName, const std::u16string& vpnSubnet) {
    std::string message;
    if (!forwarding.enable(message)) {
        CoreLogger::error("Failed to enable IP forwarding via sysctl. " + message, __FILE__, __LINE__);
        return false;
    }
    CoreLogger::info("Enabled IP forwarding via sysctl. " + message, __FILE__, __LINE__);

    if (!staleWinNatRemoved) staleWinNatRemoved = removeWinNat();

    const std::u16string publicIp = detectGatewayIp ? detectGatewayIp() : std::u16string();
    CoreLogger::info("Using gateway IP for NAT: " + toUtf8(publicIp), __FILE__, __LINE__);
    const NATHandler::Config config{vpnSubnet, publicIp};
    CoreLogger::debug("config.vpnSubnet = " + toUtf8(vpnSubnet), __FILE__, __LINE__);
    CoreLogger::debug("config.publicIp = " + toUtf8(publicIp), __FILE__, __LINE__);
    CoreLogger::debug("config.natConfig = {} (empty/default)", __FILE__, __LINE__);

    // The reason kept is that of the last NAT tried.
    std::string failure;
    if (startNatHandler(interfaceName, vpnSubnet, config, failure)) return true;

    if (!isWinNatAvailable(failure)) {
        CoreLogger::info("nftables cannot create a nat chain; no WinNAT to fall back to.", __FILE__, __LINE__);
    } else if (createWinNat(interfaceName, vpnSubnet, failure)) {
        return true;
    }
    CoreLogger::warning(
        "Continuing without NAT. Direct connections between devices still work; sharing this device's internet "
        "connection does not.",
        __FILE__, __LINE__);
    std::lock_guard lock(natMutex);
    natUnavailableReason = utf8ToSingleLineWide(failure);
    return true;
}

bool ServerNat::startNatHandler(const std::u16string& interfaceName, const std::u16string& vpnSubnet,
                                const NATHandler::Config& config, std::string& failure) {
    std::lock_guard lock(natMutex);
    if (activeNatConfig && !(*activeNatConfig == config)) {
        CoreLogger::info("NATHandler configuration changed, restarting handler.", __FILE__, __LINE__);
        if (natHandler) natHandler->stop();
        natHandler.reset();
        activeNatConfig.reset();
    }
    try {
        if (!natHandler) {
            CoreLogger::debug("NATHandler::Config config creation...", __FILE__, __LINE__);
            natHandler = makeHandler(config);
        }
        natHandler->start();
        CoreLogger::debug("natHandler.start() called.", __FILE__, __LINE__);
        CoreLogger::info("Started the WinDivert NAT.", __FILE__, __LINE__);
        activeNatConfig = config;
        natMode = NatMode::WinDivert;
        natInterfaceName = interfaceName;
        natSubnet = vpnSubnet;
        return true;
    } catch (const std::exception& exception) {
        failure = exception.what();
        CoreLogger::error("Failed to start the WinDivert NAT: " + failure, __FILE__, __LINE__);
    }
    if (natHandler) natHandler->stop();
    natHandler.reset();
    activeNatConfig.reset();
    natMode = NatMode::None;
    natInterfaceName.clear();
    natSubnet.clear();
    return false;
}

bool ServerNat::createWinNat(const std::u16string& interfaceName, const std::u16string& vpnSubnet,
                             std::string& failure) {
    const auto prefix = networkPrefix(vpnSubnet);
    if (!prefix) {
        failure = "the kernel NAT needs an IPv4 prefix, not " + toUtf8(vpnSubnet);
        CoreLogger::error("Refusing NAT for a subnet that is not an IPv4 prefix: " + toUtf8(vpnSubnet), __FILE__,
                          __LINE__);
        return false;
    }
    CoreLogger::info("Falling back to WinNAT, created via nft.", __FILE__, __LINE__);
    std::string output;
    const auto ruleset = natTable.replacementRuleset({natRule(*prefix)}, output);
    if (ruleset) CoreLogger::debug("Executing: nft -f - with: " + oneLine(*ruleset), __FILE__, __LINE__);
    if (!ruleset || !nftables.apply(*ruleset, output)) {
        failure = "nft could not create the kernel NAT: " + output;
        CoreLogger::warning("Failed to use nft despite nat chain support.", __FILE__, __LINE__);
        if (!output.empty()) CoreLogger::warning("nft output: " + output, __FILE__, __LINE__);
        staleWinNatRemoved = removeWinNat();
        return false;
    }
    CoreLogger::info("Successfully created NAT rule via nft.", __FILE__, __LINE__);
    staleWinNatRemoved = false;
    std::lock_guard lock(natMutex);
    natMode = NatMode::WinNat;
    natInterfaceName = interfaceName;
    natSubnet = vpnSubnet;
    return true;
}

void ServerNat::clearUnavailableReason() {
    std::lock_guard lock(natMutex);
    natUnavailableReason.clear();
}

std::u16string ServerNat::unavailableReason() const {
    std::lock_guard lock(natMutex);
    return natUnavailableReason;
}

NatMode ServerNat::mode() const {
    std::lock_guard lock(natMutex);
    return natMode;
}

std::u16string ServerNat::natInterface() const {
    std::lock_guard lock(natMutex);
    return natInterfaceName;
}

void ServerNat::resetNatState() {
    natMode = NatMode::None;
    natInterfaceName.clear();
    natSubnet.clear();
}

void ServerNat::stopNatHandler() {
    std::lock_guard lock(natMutex);
    if (natHandler) natHandler->stop();
    natHandler.reset();
    activeNatConfig.reset();
    if (natMode == NatMode::WinDivert) resetNatState();
}

bool ServerNat::removeWinNat() {
    NatMode mode;
    {
        std::lock_guard lock(natMutex);
        mode = natMode;
    }
    std::string output;
    const bool removed = removeOwnRules(natTable, output);
    if (removed) {
        CoreLogger::info(mode == NatMode::WinNat ? "Removed WinNAT rule 'QuillmereWireGuardNat'."
                                                 : "Ensured WinNAT rule 'QuillmereWireGuardNat' is not present.",
                         __FILE__, __LINE__);
    } else {
        if (mode == NatMode::WinNat) {
            CoreLogger::warning("Failed to remove WinNAT rule 'QuillmereWireGuardNat'. It may require manual cleanup.",
                                __FILE__, __LINE__);
        } else {
            CoreLogger::debug("WinNAT removal command reported failure; rule may not exist.", __FILE__, __LINE__);
        }
        if (!output.empty()) CoreLogger::warning("nft output: " + output, __FILE__, __LINE__);
    }
    std::lock_guard lock(natMutex);
    resetNatState();
    return removed;
}

bool ServerNat::removeOwnRules(const HelperNftablesTable& table, std::string& output) {
    const auto ruleset = table.removalRuleset(output);
    if (!ruleset) return false;
    if (ruleset->empty()) return true;
    CoreLogger::debug("Executing: nft -f - with: " + oneLine(*ruleset), __FILE__, __LINE__);
    return nftables.apply(*ruleset, output);
}

bool ServerNat::isWinNatAvailable(std::string& failure) {
    if (!nftables.present()) {
        failure = "the kernel NAT needs nft, which is not installed";
        CoreLogger::warning("Unable to locate nft; the kernel NAT cannot be used.", __FILE__, __LINE__);
        return false;
    }
    std::string output;
    if (!nftables.check(kNatProbeRuleset, output)) {
        failure = "the kernel refuses a nat chain: " + output;
        CoreLogger::warning("The kernel refuses a nat chain: " + output, __FILE__, __LINE__);
        return false;
    }
    return true;
}

void ServerNat::removeInterface(const std::u16string& interfaceName) {
    NatMode mode;
    {
        std::lock_guard lock(natMutex);
        if (natInterfaceName != interfaceName) return;
        mode = natMode;
        if (mode == NatMode::WinDivert) {
            if (natHandler) natHandler->stop();
            natHandler.reset();
            activeNatConfig.reset();
        }
        resetNatState();
    }
    // The firewall rules serve every tunnel: they go with the last one, not here.
    if (mode == NatMode::WinNat) removeWinNat();
}

bool ServerNat::ensureFirewallRules(const std::u16string& ruleName, const std::u16string& programPath) {
    const std::string name = toUtf8(ruleName);
    CoreLogger::info("Ensuring firewall rule for " + name + " at: " + toUtf8(programPath), __FILE__, __LINE__);
    if (!isSafeRuleName(name)) {
        CoreLogger::error("Refusing firewall rule name: " + name, __FILE__, __LINE__);
        return false;
    }
    CoreLogger::info("Checking existing firewall rules with command: nft -a list table inet quillmere", __FILE__,
                     __LINE__);
    std::string output;
    const auto table = firewallTable.list(output);
    if (table && std::any_of(table->rules.begin(), table->rules.end(),
                             [&](const Os::NftablesTableListing::Rule& rule) { return rule.comment == name; })) {
        CoreLogger::info("Firewall rule for " + name + " already exists.", __FILE__, __LINE__);
        return true;
    }
    CoreLogger::info("Creating firewall rule for " + name + "...", __FILE__, __LINE__);
    if (!addFirewallRule(name, kFirewallInputChain, output)) {
        CoreLogger::error("Failed to create inbound firewall rule for " + name + ". Output: " + output, __FILE__,
                          __LINE__);
        return false;
    }
    if (!addFirewallRule(name, kFirewallOutputChain, output)) {
        CoreLogger::error("Failed to create outbound firewall rule for " + name + ". Output: " + output, __FILE__,
                          __LINE__);
        return false;
    }
    CoreLogger::info("Firewall rules for " + name + " created successfully.", __FILE__, __LINE__);
    return true;
}

bool ServerNat::addFirewallRule(const std::string& ruleName, const std::string& chain, std::string& output) {
    const std::string ruleset = firewallTable.additionRuleset({{chain, firewallStatement(ruleName)}});
    CoreLogger::info("Creating " + std::string(chain == kFirewallInputChain ? "inbound" : "outbound") +
                         " firewall rule with command: nft -f - with: " + oneLine(ruleset),
                     __FILE__, __LINE__);
    return nftables.apply(ruleset, output);
}

bool ServerNat::removeFirewallRules() {
    std::string output;
    if (removeOwnRules(firewallTable, output)) return true;
    CoreLogger::warning("Failed to remove the helper's firewall rules: " + output, __FILE__, __LINE__);
    return false;
}
