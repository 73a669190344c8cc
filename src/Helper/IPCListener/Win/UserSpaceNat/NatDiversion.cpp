#include "Helper/IPCListener/Win/UserSpaceNat/NatDiversion.h"

#include "Utils/CoreLogger.h"

namespace {

std::vector<std::string> toQueue(std::vector<std::string> match, std::uint16_t queue) {
    match.insert(match.end(), {"-j", "NFQUEUE", "--queue-num", std::to_string(queue), "--queue-bypass"});
    return match;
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

NatDiversion::NatDiversion(Os::ICommandRunner& runner) : iptables(runner), nftables(runner) {}

bool NatDiversion::installChain(const Hook& hook, const std::vector<std::vector<std::string>>& rules,
                                std::string& failure) {
    if (!iptables.present()) {
        failure = "iptables is not installed";
        return false;
    }
    std::string output;
    if (!iptables.resetChain(hook.table, hook.chain, output)) {
        failure = "iptables cannot make chain " + std::string(hook.chain) + ": " + output;
        return false;
    }
    for (const auto& rule : rules) {
        log(CoreLogger::kDebug, "[NATHandler] Queue rule: " + commandText(hook.table, hook.chain, rule));
        if (!iptables.appendRule(hook.table, hook.chain, rule, output)) {
            failure = "iptables refused a queue rule: " + output;
            return false;
        }
    }
    if (!iptables.ensureRuleFirst(hook.table, hook.builtinChain, {"-j", hook.chain}, output)) {
        failure = "iptables cannot hook chain " + std::string(hook.chain) + ": " + output;
        return false;
    }
    return true;
}

bool NatDiversion::divertNat(const std::string& subnetFirst, const std::string& subnetLast, const std::string& publicIp,
                             std::uint16_t portRangeStart, std::uint16_t portRangeEnd, std::string& failure) {
    const std::string subnet = subnetFirst + "-" + subnetLast;
    const std::string ports = std::to_string(portRangeStart) + ":" + std::to_string(portRangeEnd);
    // Translated packets are left untracked both ways, between the raw hook (-300) where inbound packets are
    // rewritten and connection tracking (-200).
    const std::string notrack =
        "table ip quillmere_usernat {}\n"
        "delete table ip quillmere_usernat\n"
        "table ip quillmere_usernat {\n"
        "\tchain prerouting {\n"
        "\t\ttype filter hook prerouting priority -250; policy accept;\n"
        "\t\tip saddr " +
        subnet + " ip daddr != " + subnet +
        " notrack\n"
        "\t\tip daddr " +
        subnet + " ip saddr != " + subnet +
        " notrack\n"
        "\t}\n"
        "}\n";
    std::string output;
    if (!nftables.apply(notrack, output)) {
        failure = "nftables cannot keep the NAT's flows out of connection tracking: " + output;
        return false;
    }
    const std::vector<std::vector<std::string>> forward{
        toQueue({"-m", "iprange", "--src-range", subnet, "!", "--dst-range", subnet}, kForwardQueue)};
    const std::vector<std::vector<std::string>> inbound{
        toQueue({"-d", publicIp, "-p", "icmp"}, kInboundQueue),
        toQueue({"-d", publicIp, "-p", "udp", "--dport", ports}, kInboundQueue),
        toQueue({"-d", publicIp, "-p", "tcp", "--dport", ports}, kInboundQueue),
        // Later fragments carry no ports; the translator sends those of the NAT's datagrams on.
        toQueue({"-d", publicIp, "-f"}, kInboundQueue),
    };
    return installChain(kForwardHook, forward, failure) && installChain(kInboundHook, inbound, failure);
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
    removeChain(kForwardHook);
    removeChain(kInboundHook);
    deleteNftablesTable(kNotrackTable);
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
