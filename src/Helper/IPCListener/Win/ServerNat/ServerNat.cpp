/*
 * Lets the clients of server tunnels reach the internet through the host's address, and keeps the
 * firewall rules of the helper's programs. setUp() enables IP forwarding, releases conflicting
 * NAT, tries the user-space handler and then a masquerade rule in the kernel, and goes on without
 * NAT if both fail. In this code WinDivert stands for the user-space handler shared by tunnels,
 * and WinNat for the nftables rule of one tunnel. natMutex guards the handler, its active
 * configuration, the map of tunnels and the stored failure reason. nft commands for the kernel
 * rules run outside that lock. removeInterface() undoes a tunnel's NAT, and the handler stops with
 * the last tunnel it serves.
 */
#include "Helper/IPCListener/Win/ServerNat/ServerNat.h"

#include <arpa/inet.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>

#include "Helper/IPCListener/Win/Server/ArgumentValidation.h"
#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Platform/KernelNatTable.h"
#include "Utils/CoreLogger.h"

namespace {

// Counted on the UTF-8 text, which is what goes into the rule's comment.
constexpr std::size_t kMaxFirewallRuleNameBytes = 64;

// The same kind of chain as the NAT table's: when the kernel refuses it, there is no kernel NAT to be had.
const std::string kNatProbeRuleset =
    "table ip quillmere_nat_probe {\n"
    "\tchain postrouting { type nat hook postrouting priority srcnat; policy accept; }\n"
    "}\n";

// natRule() ends with this comment, so a listing of the NAT table shows whose rule it is. The
// quotes belong to nft's syntax.
const std::string kNatRuleComment = std::string("comment \"") + ServerNat::kWinNatInstanceName + "\"";
const std::string kNatChain = KernelNatTable::kChain;
const std::string kFirewallInputChain = "input";
const std::string kFirewallOutputChain = "output";

// a.b.c.d/n with the host bits cleared, as nft wants a prefix; absent for anything that is not a prefix.
std::optional<std::string> networkPrefix(const std::u16string& subnet) {
    std::u16string canonical;
    if (!normalizeIpv4Cidr(subnet, canonical)) return std::nullopt;
    const std::string text = toUtf8(canonical);
    // Neither the slash nor the number is checked again: this relies on normalizeIpv4Cidr() having
    // produced an address, a slash and a length from 0 to 32.
    const auto slash = text.find('/');
    const int prefixLength = std::stoi(text.substr(slash + 1));
    in_addr address{};
    if (inet_pton(AF_INET, text.substr(0, slash).c_str(), &address) != 1) return std::nullopt;
    const std::uint32_t mask = prefixLength == 0 ? 0 : 0xFFFFFFFFu << (32 - prefixLength);
    // The mask is in host byte order, so the address is converted for the AND and then back to
    // network order for inet_ntop().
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

// The kernel NAT rule of one tunnel, known by its subnet.
HelperNftablesTable::OwnRule natRuleOf(const std::string& prefix) {
    return [text = "ip saddr " + prefix + " "](const Os::NftablesTableListing::Rule& rule) {
        return rule.text.rfind(text, 0) == 0;
    };
}

bool subnetsOverlap(const std::u16string& first, const std::u16string& second) {
    const auto parse = [](const std::u16string& subnet) -> std::optional<std::pair<std::uint32_t, int>> {
        const auto prefix = networkPrefix(subnet);
        if (!prefix) return std::nullopt;
        const auto slash = prefix->find('/');
        in_addr address{};
        if (inet_pton(AF_INET, prefix->substr(0, slash).c_str(), &address) != 1) return std::nullopt;
        return std::make_pair(ntohl(address.s_addr), std::stoi(prefix->substr(slash + 1)));
    };
    const auto a = parse(first);
    const auto b = parse(second);
    // Text that is no prefix cannot be compared as a range, so just the identical text counts as
    // an overlap.
    if (!a || !b) return first == second;
    const int shorter = std::min(a->second, b->second);
    // A length of 0 gives mask 0, under which any two prefixes are equal: /0 overlaps them all.
    const std::uint32_t mask = shorter == 0 ? 0 : 0xFFFFFFFFu << (32 - shorter);
    return (a->first & mask) == (b->first & mask);
}

// nftables cannot tell which program owns a socket, so the rule admits UDP as such.
std::string firewallStatement(const std::string& ruleName) {
    // The name goes between the quotes unescaped, so it has to pass isSafeRuleName() first. The
    // constructor compares listed rules with this same text, so changing it makes rules already in
    // place unrecognisable as the helper's own.
    return "meta l4proto udp accept comment \"" + ruleName + "\"";
}

// Admits ASCII letters, digits, '-', '_' and '.' alone. A quote, space or line break would end or
// split the nft statement, and the bytes of non-ASCII letters are refused too.
bool isSafeRuleName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxFirewallRuleNameBytes &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
           });
}

// For log lines only; the ruleset given to nft keeps its line breaks.
std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\t', ' ');
    return text;
}

}  // namespace

// natTable and firewallTable are built on nftables, so it has to be declared before them in the
// class: members are initialised in declaration order, whatever the order of this list.
ServerNat::ServerNat(Os::ICommandRunner& runner, Os::StateFile networkState, GatewayLookup gatewayLookup,
                     NatHandlerMaker handlerMaker)
    : nftables(runner),
      natTable(KernelNatTable::make(nftables)),
      // nftables cannot let through what another table drops, and the helper's rules only accept: they cannot
      // change a verdict. They sit in chains without a hook, where an administrator sees what the helper's programs
      // need, and no packet pays for them.
      firewallTable(nftables, kFirewallTableFamily, kFirewallTable,
                    {{kFirewallInputChain, ""}, {kFirewallOutputChain, ""}},
                    [](const Os::NftablesTableListing::Rule& rule) {
                        // A rule counts as the helper's own only if its whole text is what
                        // firewallStatement() gives for its comment. One that was edited by hand
                        // to say something else does not match.
                        return isSafeRuleName(rule.comment) && rule.text == firewallStatement(rule.comment);
                    }),
      forwarding(runner, std::move(networkState)),
      detectGatewayIp(std::move(gatewayLookup)),
      makeHandler(std::move(handlerMaker)) {}

// Stops just the user-space NAT. Kernel NAT and firewall rules stay in nftables; the first setUp()
// of a later object clears such NAT rules as stale.
ServerNat::~ServerNat() {
    const std::lock_guard lock(natMutex);
    dropNatHandlerLocked();
}

// Returns false only if forwarding cannot be enabled. A true result does not promise NAT: mode()
// gives None for a tunnel without it, and unavailableReason() holds the cause. The reason is not
// cleared here; clearUnavailableReason() does that.
bool ServerNat::setUp(const std::u16string& interfaceName, const std::u16string& vpnSubnet,
                      const std::u16string& tunnelAddress) {
    std::string message;
    if (!forwarding.enable(message)) {
        CoreLogger::error("Failed to enable IP forwarding via sysctl. " + message, __FILE__, __LINE__);
        return false;
    }
    CoreLogger::info("Enabled IP forwarding via sysctl. " + message, __FILE__, __LINE__);

    bool kernelNatInForce;
    {
        // The lock ends with this block, because removeWinNat() and releaseNat() below take the
        // same mutex themselves.
        std::lock_guard lock(natMutex);
        kernelNatInForce = anyTunnelOn(NatMode::WinNat);
    }
    // Left from earlier only while no tunnel of this helper has one.
    if (!staleWinNatRemoved && !kernelNatInForce) staleWinNatRemoved = removeWinNat();
    // A new configuration of the tunnel starts from no NAT, and takes its subnet from any other tunnel.
    releaseNat(interfaceName, vpnSubnet, tunnelAddress);

    // Without a lookup function the address is empty, and the handler is still asked to start with
    // it.
    const std::u16string publicIp = detectGatewayIp ? detectGatewayIp() : std::u16string();
    CoreLogger::info("Using gateway IP for NAT: " + toUtf8(publicIp), __FILE__, __LINE__);
    const NATHandler::Config config{vpnSubnet, publicIp};
    CoreLogger::debug("config.vpnSubnet = " + toUtf8(vpnSubnet), __FILE__, __LINE__);
    CoreLogger::debug("config.publicIp = " + toUtf8(publicIp), __FILE__, __LINE__);
    CoreLogger::debug("config.natConfig = {} (empty/default)", __FILE__, __LINE__);

    // The reason a tunnel goes without NAT is the user-space NAT's: the kernel NAT's failures are in the log.
    std::string failure;
    // Collects other tunnels whose user-space NAT was lost because this setup restarted the shared
    // handler.
    std::vector<LostNat> lost;
    const bool started = startNatHandler(interfaceName, vpnSubnet, tunnelAddress, config, failure, lost);
    std::optional<bool> kernelNat;
    // Probed at most once per setup and only when a fallback needs the answer, as the probe runs
    // nft.
    const auto kernelNatAvailable = [&] {
        if (!kernelNat) kernelNat = isWinNatAvailable();
        return *kernelNat;
    };
    // Needed even if this tunnel has started: a restart that served it may have failed for others.
    // It comes after startNatHandler() has released natMutex, which createWinNat() takes.
    if (!lost.empty()) fallBack(lost, kernelNatAvailable());
    if (started) return true;

    if (!kernelNatAvailable()) {
        CoreLogger::info("nftables cannot create a nat chain; no WinNAT to fall back to.", __FILE__, __LINE__);
    } else if (createWinNat(interfaceName, vpnSubnet)) {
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

// Reads tunnelNats without locking, so the caller must hold natMutex.
bool ServerNat::anyTunnelOn(NatMode mode) const {
    return std::any_of(tunnelNats.begin(), tunnelNats.end(),
                       [mode](const auto& tunnel) { return tunnel.second.mode == mode; });
}

// Replaces the shared handler and moves the tunnels over to the new one. The caller holds natMutex
// and has made sure that a handler exists. Tunnels that cannot be moved leave tunnelNats and are
// added to lost for fallBack(). If the new handler does not start, the exception goes on to
// startNatHandler(), which clears up the handler.
void ServerNat::restartNatHandler(const NATHandler::Config& config, std::vector<LostNat>& lost) {
    CoreLogger::info("NATHandler configuration changed, restarting handler.", __FILE__, __LINE__);
    // The old handler takes every tunnel's rules with it: from here on no tunnel has the user-space NAT until
    // the new one takes it on.
    natHandler->stop();
    natHandler.reset();
    activeNatConfig.reset();
    // The entry is copied into lost before it is erased. erase() returns the next element, which
    // lets the loops below go on while they remove entries.
    const auto loseTunnelNat = [&](std::map<std::u16string, TunnelNat>::iterator tunnel, const std::string& reason) {
        lost.push_back({tunnel->first, tunnel->second, reason});
        return tunnelNats.erase(tunnel);
    };
    try {
        natHandler = makeHandler(config);
        natHandler->start();
    } catch (const std::exception& exception) {
        // Without a new handler, each tunnel on the user-space NAT is lost; those on the kernel
        // NAT do not depend on it and stay.
        for (auto tunnel = tunnelNats.begin(); tunnel != tunnelNats.end();) {
            tunnel =
                tunnel->second.mode == NatMode::WinDivert ? loseTunnelNat(tunnel, exception.what()) : std::next(tunnel);
        }
        throw;
    }
    // Set once start() has returned, so it does not describe a handler that failed to start.
    activeNatConfig = config;
    for (auto tunnel = tunnelNats.begin(); tunnel != tunnelNats.end();) {
        if (tunnel->second.mode != NatMode::WinDivert) {
            ++tunnel;
            continue;
        }
        // Caught per tunnel: if one subnet is refused, the remaining tunnels are still taken on.
        try {
            natHandler->addSubnet(tunnel->second.subnet);
            natHandler->exemptOwnTunnel(tunnel->second.own);
            ++tunnel;
        } catch (const std::exception& exception) {
            tunnel = loseTunnelNat(tunnel, exception.what());
        }
    }
}

// Gives tunnels that lost the user-space NAT a kernel rule where possible. They are already gone
// from tunnelNats: createWinNat() enters them again, and one that fails stays out and reports
// NatMode::None. natMutex must not be held here.
void ServerNat::fallBack(const std::vector<LostNat>& lost, bool kernelNat) {
    for (const auto& nat : lost) {
        const std::string name = toUtf8(nat.interfaceName);
        CoreLogger::warning("The WinDivert NAT of " + name + " did not survive the restart: " + nat.reason, __FILE__,
                            __LINE__);
        // The tunnel's own address and port go along, so that a port learnt earlier is not
        // forgotten with the change of NAT.
        if (kernelNat && createWinNat(nat.interfaceName, nat.tunnel.subnet, nat.tunnel.own)) {
            CoreLogger::info(name + " shares this device's internet connection through WinNAT now.", __FILE__,
                             __LINE__);
            continue;
        }
        CoreLogger::warning(name +
                                " continues without NAT: its clients' traffic to the internet goes out with their "
                                "own addresses. Reason: " +
                                nat.reason,
                            __FILE__, __LINE__);
    }
}

// Handles three cases: no handler yet, so one is made; a changed public address or changed
// settings, so the handler is restarted; otherwise the running one is kept and just gains a
// subnet. A different vpnSubnet alone does not cause a restart. On failure it returns false with
// the message in failure.
bool ServerNat::startNatHandler(const std::u16string& interfaceName, const std::u16string& vpnSubnet,
                                const std::u16string& tunnelAddress, const NATHandler::Config& config,
                                std::string& failure, std::vector<LostNat>& lost) {
    // Held throughout, including the handler's start, so other callers do not see a half-changed
    // handler or map.
    std::lock_guard lock(natMutex);
    // The tunnel being configured falls back, if it must, as a tunnel of its own.
    const auto othersOnly = [&] {
        // During a restart the tunnel may still have its old entry and land in lost. setUp()
        // handles its fallback separately, so it is taken out here, after a successful restart and
        // after an exception alike.
        std::erase_if(lost, [&](const LostNat& nat) { return nat.interfaceName == interfaceName; });
    };
    try {
        // activeNatConfig is set whenever natHandler is, by the time the lock is released; the
        // comparison in the next branch dereferences it on that ground.
        if (!natHandler) {
            CoreLogger::debug("NATHandler::Config config creation...", __FILE__, __LINE__);
            natHandler = makeHandler(config);
            natHandler->start();
            CoreLogger::debug("natHandler.start() called.", __FILE__, __LINE__);
            activeNatConfig = config;
        } else if (activeNatConfig->publicIp != config.publicIp || !(activeNatConfig->natConfig == config.natConfig)) {
            restartNatHandler(config, lost);
            othersOnly();
        }
        // A new handler already has this subnet from its configuration and a restarted one may
        // have it from the map, so addSubnet() has to cope with a subnet it holds.
        natHandler->addSubnet(vpnSubnet);
        CoreLogger::info("Started the WinDivert NAT.", __FILE__, __LINE__);
        // A tunnel configured again on the same subnet and address keeps its entry, and with it its listen port.
        auto& tunnel = tunnelNats[interfaceName];
        // own.port is deliberately not written: a new entry starts with 0, a kept one retains what
        // tunnelListensOn() stored.
        tunnel.mode = NatMode::WinDivert;
        tunnel.subnet = vpnSubnet;
        tunnel.own.address = tunnelAddress;
        natHandler->exemptOwnTunnel(tunnel.own);
        return true;
    } catch (const std::exception& exception) {
        othersOnly();
        failure = exception.what();
        CoreLogger::error("Failed to start the WinDivert NAT: " + failure, __FILE__, __LINE__);
    }
    // The other tunnels keep a handler that runs; one that does not is of no use to anyone.
    if (!anyTunnelOn(NatMode::WinDivert)) {
        if (natHandler) natHandler->stop();
        natHandler.reset();
        activeNatConfig.reset();
    }
    return false;
}

// Puts a masquerade rule for the subnet into the kernel and enters the tunnel in the map once nft
// has accepted it. It takes natMutex only for the map, so the caller must not hold it.
bool ServerNat::createWinNat(const std::u16string& interfaceName, const std::u16string& vpnSubnet,
                             const NATHandler::OwnTunnel& own) {
    const auto prefix = networkPrefix(vpnSubnet);
    if (!prefix) {
        CoreLogger::error("Refusing NAT for a subnet that is not an IPv4 prefix: " + toUtf8(vpnSubnet), __FILE__,
                          __LINE__);
        return false;
    }
    CoreLogger::info("Falling back to WinNAT, created via nft.", __FILE__, __LINE__);
    std::string output;
    // natRuleOf() picks out an earlier rule for the same subnet as the one to replace, which keeps
    // a repeated setup from piling up rules and leaves other subnets alone.
    const auto ruleset = natTable.replacementRuleset({natRule(*prefix)}, output, natRuleOf(*prefix));
    if (ruleset) CoreLogger::debug("Executing: nft -f - with: " + oneLine(*ruleset), __FILE__, __LINE__);
    if (!ruleset || !nftables.apply(*ruleset, output)) {
        CoreLogger::warning("Failed to use nft despite nat chain support.", __FILE__, __LINE__);
        if (!output.empty()) CoreLogger::warning("nft output: " + output, __FILE__, __LINE__);
        // If this removal fails too, the flag is false, and a later setUp() with no kernel NAT in
        // force clears the rules.
        staleWinNatRemoved = removeKernelNatRule(vpnSubnet);
        return false;
    }
    CoreLogger::info("Successfully created NAT rule via nft.", __FILE__, __LINE__);
    // A rule exists again, so once no tunnel uses the kernel NAT, the next setUp() has to look for
    // leftovers.
    staleWinNatRemoved = false;
    std::lock_guard lock(natMutex);
    tunnelNats[interfaceName] = {NatMode::WinNat, vpnSubnet, own};
    return true;
}

void ServerNat::clearUnavailableReason() {
    std::lock_guard lock(natMutex);
    natUnavailableReason.clear();
}

// Returns a copy made under the lock, so the caller's text does not change when another thread
// sets or clears the reason.
std::u16string ServerNat::unavailableReason() const {
    std::lock_guard lock(natMutex);
    return natUnavailableReason;
}

// An unknown interface and a tunnel that goes on without NAT give the same answer, None, since
// neither has an entry.
NatMode ServerNat::mode(const std::u16string& interfaceName) const {
    std::lock_guard lock(natMutex);
    const auto tunnel = tunnelNats.find(interfaceName);
    return tunnel == tunnelNats.end() ? NatMode::None : tunnel->second.mode;
}

// Stops the handler for all tunnels at once. The caller's line is logged only if there is a
// handler to stop.
void ServerNat::stopNatHandler(const std::string& stoppingLine) {
    const std::lock_guard lock(natMutex);
    if (natHandler) CoreLogger::info(stoppingLine, __FILE__, __LINE__);
    dropNatHandlerLocked();
}

// The caller holds natMutex. The entries on the user-space NAT go together with the handler, so
// the map does not name a NAT that no longer runs; kernel NAT entries stay. With no handler the
// call does no harm.
void ServerNat::dropNatHandlerLocked() {
    if (natHandler) natHandler->stop();
    natHandler.reset();
    activeNatConfig.reset();
    std::erase_if(tunnelNats, [](const auto& tunnel) { return tunnel.second.mode == NatMode::WinDivert; });
}

// Removes the helper's NAT rules for all subnets, unlike removeKernelNatRule(), which takes one.
// The lock is taken twice, so that it is not held while nft runs.
bool ServerNat::removeWinNat() {
    bool inForce;
    {
        std::lock_guard lock(natMutex);
        // Affects just the wording and level of the log lines; the removal is tried either way.
        inForce = anyTunnelOn(NatMode::WinNat);
    }
    std::string output;
    const bool removed = removeOwnRules(natTable, output);
    if (removed) {
        CoreLogger::info(inForce ? "Removed WinNAT rule 'QuillmereWireGuardNat'."
                                 : "Ensured WinNAT rule 'QuillmereWireGuardNat' is not present.",
                         __FILE__, __LINE__);
    } else {
        if (inForce) {
            CoreLogger::warning("Failed to remove WinNAT rule 'QuillmereWireGuardNat'. It may require manual cleanup.",
                                __FILE__, __LINE__);
        } else {
            CoreLogger::debug("WinNAT removal command reported failure; rule may not exist.", __FILE__, __LINE__);
        }
        if (!output.empty()) CoreLogger::warning("nft output: " + output, __FILE__, __LINE__);
    }
    std::lock_guard lock(natMutex);
    // The entries go even if nft failed, so mode() stops reporting the kernel NAT; the return
    // value tells the caller that rules may remain.
    std::erase_if(tunnelNats, [](const auto& tunnel) { return tunnel.second.mode == NatMode::WinNat; });
    return removed;
}

bool ServerNat::removeKernelNatRule(const std::u16string& vpnSubnet) {
    const auto prefix = networkPrefix(vpnSubnet);
    // createWinNat() refuses such a subnet, so it has no rule to remove and the call counts as a
    // success.
    if (!prefix) return true;
    std::string output;
    if (removeOwnRules(natTable, output, natRuleOf(*prefix))) {
        CoreLogger::info("Removed the kernel NAT rule of " + *prefix + ".", __FILE__, __LINE__);
        return true;
    }
    CoreLogger::warning("Failed to remove the kernel NAT rule of " + *prefix + ": " + output, __FILE__, __LINE__);
    return false;
}

bool ServerNat::removeOwnRules(const HelperNftablesTable& table, std::string& output,
                               const HelperNftablesTable::OwnRule& among) {
    return table.removeOwn(output, among);
}

// First looks for nft itself, then has the kernel check a nat chain, since nft can be present
// while the kernel refuses such chains.
bool ServerNat::isWinNatAvailable() {
    if (!nftables.present()) {
        CoreLogger::warning("Unable to locate nft; the kernel NAT cannot be used.", __FILE__, __LINE__);
        return false;
    }
    std::string output;
    if (!nftables.check(kNatProbeRuleset, output)) {
        CoreLogger::warning("The kernel refuses a nat chain: " + output, __FILE__, __LINE__);
        return false;
    }
    return true;
}

void ServerNat::releaseNat(const std::u16string& interfaceName, const std::u16string& vpnSubnet,
                           const std::u16string& tunnelAddress) {
    // Names are collected first and released after the lock, because releaseTunnelNat() takes the
    // same mutex and erases from the map being walked.
    std::vector<std::u16string> holders;
    {
        std::lock_guard lock(natMutex);
        for (const auto& [name, tunnel] : tunnelNats) {
            // The same subnet again on the user-space NAT keeps its clients' mappings.
            const bool unchanged = name == interfaceName && tunnel.mode == NatMode::WinDivert &&
                                   tunnel.subnet == vpnSubnet && tunnel.own.address == tunnelAddress;
            if (!unchanged && (name == interfaceName || subnetsOverlap(tunnel.subnet, vpnSubnet))) {
                holders.push_back(name);
            }
        }
    }
    for (const auto& name : holders) {
        if (name != interfaceName) {
            CoreLogger::info(toUtf8(interfaceName) + " takes the NAT of " + toUtf8(name) + " over.", __FILE__,
                             __LINE__);
        }
        releaseTunnelNat(name);
    }
}

// Takes one tunnel out of the map and undoes its NAT; an unknown interface is ignored. The handler
// keeps running even if this was its last tunnel, which lets setUp() reuse it; removeInterface()
// does the stopping.
void ServerNat::releaseTunnelNat(const std::u16string& interfaceName) {
    TunnelNat released;
    {
        std::lock_guard lock(natMutex);
        const auto tunnel = tunnelNats.find(interfaceName);
        if (tunnel == tunnelNats.end()) return;
        released = tunnel->second;
        tunnelNats.erase(tunnel);
        if (released.mode == NatMode::WinDivert && natHandler) {
            // A failure here is only logged, because the map entry is already gone and the caller
            // goes on with its own work.
            try {
                natHandler->removeSubnet(released.subnet);
                natHandler->removeOwnTunnel(released.own);
            } catch (const std::exception& exception) {
                CoreLogger::warning("The WinDivert NAT kept " + toUtf8(released.subnet) + ": " + exception.what(),
                                    __FILE__, __LINE__);
            }
        }
    }
    // Works on the copy taken above, after the lock has ended, because it runs nft.
    if (released.mode == NatMode::WinNat) removeKernelNatRule(released.subnet);
}

// Records the UDP port once it is known and renews the handler's exemption with it. An unknown
// interface or an unchanged port does nothing; a tunnel on the kernel NAT just has the port noted.
void ServerNat::tunnelListensOn(const std::u16string& interfaceName, std::uint16_t port) {
    std::lock_guard lock(natMutex);
    const auto tunnel = tunnelNats.find(interfaceName);
    if (tunnel == tunnelNats.end() || tunnel->second.own.port == port) return;
    NATHandler::OwnTunnel own = tunnel->second.own;
    own.port = port;
    if (tunnel->second.mode == NatMode::WinDivert && natHandler) {
        // The old exemption is withdrawn with the old port before the entry changes, since address
        // and port together identify it.
        natHandler->removeOwnTunnel(tunnel->second.own);
        natHandler->exemptOwnTunnel(own);
    }
    tunnel->second.own = own;
}

void ServerNat::removeInterface(const std::u16string& interfaceName) {
    // Read before the release, which erases the entry; afterwards the answer would be None.
    const NatMode released = mode(interfaceName);
    if (released == NatMode::WinNat) {
        CoreLogger::info("Server interface using WinNAT stopped; cleaning up WinNAT rule.", __FILE__, __LINE__);
    }
    releaseTunnelNat(interfaceName);
    // The firewall rules serve every tunnel: they go with the last one, not here.
    const std::lock_guard lock(natMutex);
    // The user-space NAT goes with the last tunnel it serves.
    if (!natHandler || anyTunnelOn(NatMode::WinDivert)) return;
    // Decides just the log line: a handler left without tunnels is dropped below whatever mode
    // this interface had.
    if (released == NatMode::WinDivert) {
        CoreLogger::info("Server interface using WinDivert NAT handler stopped; shutting down handler.", __FILE__,
                         __LINE__);
    }
    dropNatHandlerLocked();
}

// Returns one flag per requested rule, in the same order: true if the rule was there or has been
// added, false for a refused name or a failed nft run. Missing rules are gathered and added in one
// go.
std::vector<bool> ServerNat::ensureFirewallRules(const std::vector<FirewallRule>& rules) {
    std::vector<bool> inPlace(rules.size(), false);
    // Holds positions in rules, not names, so that the results land at the right index after some
    // have been refused.
    std::vector<std::size_t> named;
    for (std::size_t index = 0; index < rules.size(); ++index) {
        const std::string name = toUtf8(rules[index].name);
        CoreLogger::info("Ensuring firewall rule for " + name + " at: " + toUtf8(rules[index].programPath), __FILE__,
                         __LINE__);
        if (isSafeRuleName(name)) {
            named.push_back(index);
        } else {
            CoreLogger::error("Refusing firewall rule name: " + name, __FILE__, __LINE__);
        }
    }
    if (named.empty()) return inPlace;
    CoreLogger::info("Checking existing firewall rules with command: nft -a list table inet quillmere", __FILE__,
                     __LINE__);
    std::string output;
    // If no listing comes back, all accepted names are treated as missing and their rules are
    // added.
    const auto table = firewallTable.list(output);
    std::vector<HelperNftablesTable::Rule> additions;
    std::vector<std::size_t> missing;
    for (const std::size_t index : named) {
        const std::string name = toUtf8(rules[index].name);
        // The comment alone identifies a program's rule, and one match in either chain is enough,
        // since both its rules are added in the same nft run.
        if (table && std::any_of(table->rules.begin(), table->rules.end(),
                                 [&](const Os::NftablesTableListing::Rule& rule) { return rule.comment == name; })) {
            CoreLogger::info("Firewall rule for " + name + " already exists.", __FILE__, __LINE__);
            inPlace[index] = true;
            continue;
        }
        CoreLogger::info("Creating firewall rule for " + name + "...", __FILE__, __LINE__);
        // Two rules per program, one for each direction: two missing programs make four additions.
        additions.push_back({kFirewallInputChain, firewallStatement(name)});
        additions.push_back({kFirewallOutputChain, firewallStatement(name)});
        missing.push_back(index);
    }
    if (missing.empty()) return inPlace;
    const std::string ruleset = firewallTable.additionRuleset(additions);
    CoreLogger::info("Creating inbound and outbound firewall rules with command: nft -f - with: " + oneLine(ruleset),
                     __FILE__, __LINE__);
    // nft applies a file as one transaction, so a single result holds for all the missing rules.
    const bool added = nftables.apply(ruleset, output);
    for (const std::size_t index : missing) {
        const std::string name = toUtf8(rules[index].name);
        if (added) {
            CoreLogger::info("Firewall rules for " + name + " created successfully.", __FILE__, __LINE__);
        } else {
            CoreLogger::error("Failed to create the firewall rules for " + name + ". Output: " + output, __FILE__,
                              __LINE__);
        }
        inPlace[index] = added;
    }
    return inPlace;
}

// What counts as the helper's own is decided by the test given to firewallTable in the
// constructor. The rules serve all tunnels, so removing one interface does not call this.
bool ServerNat::removeFirewallRules() {
    std::string output;
    if (removeOwnRules(firewallTable, output)) return true;
    CoreLogger::warning("Failed to remove the helper's firewall rules: " + output, __FILE__, __LINE__);
    return false;
}
