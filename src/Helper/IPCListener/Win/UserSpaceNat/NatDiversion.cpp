#include "Helper/IPCListener/Win/UserSpaceNat/NatDiversion.h"

#include <algorithm>
#include <cstdio>

#include "Helper/IPCListener/Win/UserSpaceNat/NatLog.h"
#include "Utils/CoreLogger.h"

namespace {

std::vector<std::string> toQueue(std::vector<std::string> match, std::uint16_t queue) {
    match.insert(match.end(), {"-j", "NFQUEUE", "--queue-num", std::to_string(queue), "--queue-bypass"});
    return match;
}

std::string range(const NatDiversion::Subnet& subnet) { return subnet.first + "-" + subnet.last; }

std::string portRange(std::uint16_t first, std::uint16_t last) {
    return std::to_string(first) + ":" + std::to_string(last);
}

std::vector<std::string> leavingSubnet(const NatDiversion::Subnet& subnet) {
    return {"-m", "iprange", "--src-range", range(subnet), "!", "--dst-range", range(subnet)};
}

// Without --queue-bypass: with no reader the kernel drops what the rule queues.
std::vector<std::string> forwardRule(const NatDiversion::Subnet& subnet) {
    auto rule = leavingSubnet(subnet);
    rule.insert(rule.end(), {"-j", "NFQUEUE", "--queue-num", std::to_string(NatDiversion::kForwardQueue)});
    return rule;
}

std::vector<std::string> guardRule(const NatDiversion::Subnet& subnet) {
    auto rule = leavingSubnet(subnet);
    rule.insert(rule.end(), {"-j", "DROP"});
    return rule;
}

// The forward queue rewrites these after connection tracking has seen them: they must not be tracked.
std::vector<std::string> untrackedRule(const NatDiversion::Subnet& subnet) {
    auto rule = leavingSubnet(subnet);
    rule.insert(rule.end(), {"-j", "CT", "--notrack"});
    return rule;
}

std::string markText(std::uint32_t mark) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", mark);
    return text;
}

std::string commandText(const std::string& table, const std::string& chain, const std::vector<std::string>& rule) {
    std::string text = "iptables -t " + table + " -A " + chain;
    for (const auto& word : rule) text += " " + word;
    return text;
}


}  // namespace

const NatDiversion::Hook NatDiversion::kForwardHook{"mangle", "FORWARD", NatDiversion::kForwardChain};
// In raw, before connection tracking: the inbound queue's rewritten packets come back through this hook.
const NatDiversion::Hook NatDiversion::kInboundHook{"raw", "PREROUTING", NatDiversion::kInboundChain};
// After the forward queue's rewriting, and on forwarded packets only: the host's own traffic, its tunnels'
// UDP among it, never runs through it.
const NatDiversion::Hook NatDiversion::kGuardHook{"filter", "FORWARD", NatDiversion::kGuardChain};
// Where helpers of an earlier version sampled the host's own packets for the monitor.
const NatDiversion::Hook NatDiversion::kLeftHostHook{"mangle", "OUTPUT", NatDiversion::kHostChain};

NatDiversion::NatDiversion(Os::ICommandRunner& runner) : iptables(runner), nftables(runner) {}

bool NatDiversion::makeChain(const Hook& hook, std::string& failure) {
    if (!iptables.present()) {
        failure = "iptables is not installed";
        return false;
    }
    std::string output;
    if (!iptables.resetChain(hook.table, hook.chain, output)) {
        failure = "iptables cannot make chain " + std::string(hook.chain) + ": " + output;
        return false;
    }
    if (!iptables.ensureRuleFirst(hook.table, hook.builtinChain, {"-j", hook.chain}, output)) {
        failure = "iptables cannot hook chain " + std::string(hook.chain) + ": " + output;
        return false;
    }
    return true;
}

bool NatDiversion::appendRules(const Hook& hook, const std::vector<std::vector<std::string>>& rules,
                               std::string& failure) {
    std::string output;
    for (const auto& rule : rules) {
        natLog(CoreLogger::kDebug, "[NATHandler] Queue rule: " + commandText(hook.table, hook.chain, rule));
        if (!iptables.appendRule(hook.table, hook.chain, rule, output)) {
            failure = "iptables refused a queue rule: " + output;
            return false;
        }
    }
    return true;
}

bool NatDiversion::installChain(const Hook& hook, const std::vector<std::vector<std::string>>& rules,
                                std::string& failure) {
    return makeChain(hook, failure) && appendRules(hook, rules, failure);
}

bool NatDiversion::divertInbound(const std::string& publicIp, std::uint16_t portRangeStart, std::uint16_t portRangeEnd,
                                 std::string& failure) {
    subnets.clear();
    publicAddress = publicIp;
    const std::string natPorts = portRange(portRangeStart, portRangeEnd);
    const std::string translatedMark = markText(kTranslatedMark);
    const std::vector<std::vector<std::string>> translated{
        {"-j", "CT", "--notrack"},
        {"-j", "MARK", "--set-mark", "0"},
        // Done with the hook: a rewritten packet never reaches the queue rules again.
        {"-j", "ACCEPT"},
    };
    const std::vector<std::vector<std::string>> inbound{
        {"-m", "mark", "--mark", translatedMark, "-j", kTranslatedChain},
        // What a socket of the host takes (a tunnel's own UDP, also on a port inside the NAT's range) belongs to
        // the host: no mapping can hold a port in use.
        {"-d", publicIp, "-m", "socket", "--nowildcard", "-j", "RETURN"},
        toQueue({"-d", publicIp, "-p", "icmp"}, kInboundQueue),
        toQueue({"-d", publicIp, "-p", "udp", "--dport", natPorts}, kInboundQueue),
        toQueue({"-d", publicIp, "-p", "tcp", "--dport", natPorts}, kInboundQueue),
        // Later fragments carry no ports; the translator sends those of the NAT's datagrams on.
        toQueue({"-d", publicIp, "-f"}, kInboundQueue),
    };
    return makeChain(kGuardHook, failure) && makeChain(kForwardHook, failure) &&
           makeOwnChain(kInboundHook.table, kTranslatedChain, translated, failure) &&
           installChain(kInboundHook, inbound, failure);
}

bool NatDiversion::addSubnet(const Subnet& subnet, std::string& failure) {
    if (std::find(subnets.begin(), subnets.end(), subnet) != subnets.end()) return true;
    // The last drop first: until the queue rule stands, the subnet's packets are untracked and untranslated.
    if (!appendRules(kGuardHook, {guardRule(subnet)}, failure)) return false;
    subnets.push_back(subnet);
    if (appendRules(kInboundHook, {untrackedRule(subnet)}, failure) &&
        appendRules(kForwardHook, {forwardRule(subnet)}, failure)) {
        return true;
    }
    removeSubnet(subnet);
    return false;
}

void NatDiversion::removeSubnet(const Subnet& subnet) {
    // The queue rule first: until the drop goes, nothing of the subnet leaves untranslated.
    iptables.deleteRule(kForwardHook.table, kForwardHook.chain, forwardRule(subnet));
    subnets.erase(std::remove(subnets.begin(), subnets.end(), subnet), subnets.end());
    iptables.deleteRule(kInboundHook.table, kInboundHook.chain, untrackedRule(subnet));
    iptables.deleteRule(kGuardHook.table, kGuardHook.chain, guardRule(subnet));
}

std::vector<std::vector<std::string>> NatDiversion::exemptions(const OwnTunnel& tunnel) const {
    std::vector<std::vector<std::string>> rules;
    if (!tunnel.address.empty()) rules.push_back({"-d", tunnel.address, "-j", "RETURN"});
    if (tunnel.port != 0) {
        rules.push_back({"-d", publicAddress, "-p", "udp", "--dport", std::to_string(tunnel.port), "-j", "RETURN"});
    }
    return rules;
}

bool NatDiversion::exemptOwnTunnel(const OwnTunnel& tunnel, std::string& failure) {
    std::string output;
    // First in the chain: the tunnel's traffic, nearly all the host's on a busy server, then pays for a compare
    // or two instead of every rule, a socket lookup among them.
    for (const auto& rule : exemptions(tunnel)) {
        if (!iptables.ensureRuleFirst(kInboundHook.table, kInboundHook.chain, rule, output)) {
            failure = "iptables refused a tunnel rule: " + output;
            removeOwnTunnel(tunnel);
            return false;
        }
    }
    return true;
}

void NatDiversion::removeOwnTunnel(const OwnTunnel& tunnel) {
    for (const auto& rule : exemptions(tunnel)) iptables.deleteRule(kInboundHook.table, kInboundHook.chain, rule);
}

bool NatDiversion::makeOwnChain(const char* table, const char* chain,
                                const std::vector<std::vector<std::string>>& rules, std::string& failure) {
    std::string output;
    if (!iptables.resetChain(table, chain, output)) {
        failure = "iptables cannot make chain " + std::string(chain) + ": " + output;
        return false;
    }
    for (const auto& rule : rules) {
        if (!iptables.appendRule(table, chain, rule, output)) {
            failure = "iptables refused a rule of " + std::string(chain) + ": " + output;
            return false;
        }
    }
    return true;
}

void NatDiversion::removeChain(const Hook& hook) {
    iptables.deleteRule(hook.table, hook.builtinChain, {"-j", hook.chain});
    iptables.deleteChain(hook.table, hook.chain);
    removeUnusedTable(hook.table);
}

void NatDiversion::removeUnusedTable(const char* table) {
    // iptables leaves its tables behind in nftables; one that holds nothing is dropped, so that the
    // ruleset is as it was. iptables makes it again when it is needed.
    if (!iptables.isTableUnused(table)) return;
    deleteNftablesTable(table);
}

void NatDiversion::deleteNftablesTable(const char* table) {
    std::string output;
    nftables.apply(std::string("delete table ip ") + table + "\n", output);
}

void NatDiversion::removeNat() {
    // Queues first, the last drop last, so that nothing leaves untranslated in between.
    removeChain(kForwardHook);
    removeChain(kInboundHook);
    iptables.deleteChain(kInboundHook.table, kTranslatedChain);
    removeUnusedTable(kInboundHook.table);
    // Where a helper of an earlier version kept its notrack rules.
    deleteNftablesTable(kNotrackTable);
    removeChain(kGuardHook);
    subnets.clear();
}

void NatDiversion::removeAll() {
    // Two listings first: every helper start runs this, and mostly there is nothing to remove.
    const bool chainsLeft = iptables.present() && iptables.hasChainStartingWith(kChainPrefix);
    std::string output;
    const auto listing = nftables.listTable("ip", kNotrackTable, output);
    const bool tableLeft = listing && listing->exists;
    if (chainsLeft) {
        removeNat();
        removeChain(kLeftHostHook);
    } else if (tableLeft) {
        deleteNftablesTable(kNotrackTable);
    }
}
