#include "Helper/IPCListener/Win/UserSpaceNat/NatDiversion.h"

#include <algorithm>
#include <cstdio>

#include "Utils/CoreLogger.h"

namespace {

std::vector<std::string> toQueue(std::vector<std::string> match, std::uint16_t queue) {
    match.insert(match.end(), {"-j", "NFQUEUE", "--queue-num", std::to_string(queue), "--queue-bypass"});
    return match;
}

std::string range(const NatDiversion::Subnet& subnet) { return subnet.first + "-" + subnet.last; }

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

void log(int level, const std::string& message) { CoreLogger::write(level, message, "", 0); }

}  // namespace

const NatDiversion::Hook NatDiversion::kForwardHook{"mangle", "FORWARD", NatDiversion::kForwardChain};
const NatDiversion::Hook NatDiversion::kInboundHook{"raw", "PREROUTING", NatDiversion::kInboundChain};
const NatDiversion::Hook NatDiversion::kHostHook{"mangle", "OUTPUT", NatDiversion::kHostChain};
// After the forward queue's rewriting, and on forwarded packets only: the host's own traffic, its tunnels'
// UDP among it, never runs through it.
const NatDiversion::Hook NatDiversion::kGuardHook{"filter", "FORWARD", NatDiversion::kGuardChain};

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
        log(CoreLogger::kDebug, "[NATHandler] Queue rule: " + commandText(hook.table, hook.chain, rule));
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

bool NatDiversion::applyNotrackTable(std::string& failure) {
    // Between the raw hook (-300), where inbound packets are rewritten and marked, and connection tracking (-200).
    std::string ruleset =
        "table ip quillmere_usernat {}\n"
        "delete table ip quillmere_usernat\n"
        "table ip quillmere_usernat {\n"
        "\tchain prerouting {\n"
        "\t\ttype filter hook prerouting priority -250; policy accept;\n"
        "\t\tmeta mark " +
        markText(kTranslatedMark) + " meta mark set 0x00000000 notrack\n";
    for (const auto& subnet : subnets) {
        ruleset += "\t\tip saddr " + range(subnet) + " ip daddr != " + range(subnet) + " notrack\n";
    }
    ruleset += "\t}\n}\n";
    std::string output;
    if (nftables.apply(ruleset, output)) return true;
    failure = "nftables cannot keep the NAT's flows out of connection tracking: " + output;
    return false;
}

bool NatDiversion::divertInbound(const std::string& publicIp, std::uint16_t portRangeStart, std::uint16_t portRangeEnd,
                                 std::string& failure) {
    subnets.clear();
    const std::string ports = std::to_string(portRangeStart) + ":" + std::to_string(portRangeEnd);
    const std::vector<std::vector<std::string>> inbound{
        toQueue({"-d", publicIp, "-p", "icmp"}, kInboundQueue),
        toQueue({"-d", publicIp, "-p", "udp", "--dport", ports}, kInboundQueue),
        toQueue({"-d", publicIp, "-p", "tcp", "--dport", ports}, kInboundQueue),
        // Later fragments carry no ports; the translator sends those of the NAT's datagrams on.
        toQueue({"-d", publicIp, "-f"}, kInboundQueue),
    };
    return applyNotrackTable(failure) && makeChain(kGuardHook, failure) && makeChain(kForwardHook, failure) &&
           installChain(kInboundHook, inbound, failure);
}

bool NatDiversion::addSubnet(const Subnet& subnet, std::string& failure) {
    if (std::find(subnets.begin(), subnets.end(), subnet) != subnets.end()) return true;
    // The last drop first: until the queue rule stands, the subnet's packets are untracked and untranslated.
    if (!appendRules(kGuardHook, {guardRule(subnet)}, failure)) return false;
    subnets.push_back(subnet);
    if (applyNotrackTable(failure) && appendRules(kForwardHook, {forwardRule(subnet)}, failure)) return true;
    removeSubnet(subnet);
    return false;
}

void NatDiversion::removeSubnet(const Subnet& subnet) {
    // The queue rule first: until the drop goes, nothing of the subnet leaves untranslated.
    iptables.deleteRule(kForwardHook.table, kForwardHook.chain, forwardRule(subnet));
    subnets.erase(std::remove(subnets.begin(), subnets.end(), subnet), subnets.end());
    std::string failure;
    if (!applyNotrackTable(failure)) log(CoreLogger::kWarning, "[NATHandler] " + failure);
    iptables.deleteRule(kGuardHook.table, kGuardHook.chain, guardRule(subnet));
}

bool NatDiversion::divertHostTraffic(const std::string& publicIp, std::string& failure) {
    return installChain(kHostHook, {toQueue({"-s", publicIp}, kHostQueue)}, failure);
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
    deleteNftablesTable(kNotrackTable);
    removeChain(kGuardHook);
    subnets.clear();
}

void NatDiversion::removeHostTraffic() { removeChain(kHostHook); }

void NatDiversion::removeAll() {
    // Two listings first: every helper start runs this, and mostly there is nothing to remove.
    const bool chainsLeft = iptables.present() && iptables.hasChainStartingWith(kChainPrefix);
    std::string output;
    const auto listing = nftables.listTable("ip", kNotrackTable, output);
    const bool tableLeft = listing && listing->exists;
    if (chainsLeft) {
        removeNat();
        removeHostTraffic();
    } else if (tableLeft) {
        deleteNftablesTable(kNotrackTable);
    }
}
