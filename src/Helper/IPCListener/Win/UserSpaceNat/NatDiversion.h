#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Os/ICommandRunner.h"
#include "Os/Iptables.h"
#include "Os/Nftables.h"

// The rules that hand the user-space NAT its packets, in chains of the helper's own. iptables' NFQUEUE target
// sends each server tunnel's forwarded packets to the forward queue, which fails closed: without a reader they
// are dropped, and a last drop for the subnet's packets that leave untranslated stands behind it. The packets
// for the public address go to the inbound queue before routing, so that their new destination is routed; it
// lets traffic by while no helper reads. The host's own packets pass no rule of the NAT's. Rules in
// the same raw hook keep the translated flows out of connection tracking, so the kernel neither NATs nor drops
// them: the subnets' packets to the outside, which all pass the forward queue, and the inbound packets the
// queue rewrote, which it hands back marked through the hook again. No rule of its own is added to another
// hook, so the host's own traffic, the tunnels' among it, pays for no extra chain.
class NatDiversion {
public:
    static constexpr std::uint16_t kForwardQueue = 7100;
    static constexpr std::uint16_t kInboundQueue = 7101;
    // The packet mark of the inbound packets the NAT rewrote; cleared again once they are out of tracking.
    static constexpr std::uint32_t kTranslatedMark = 0x51a70001;
    static constexpr const char* kChainPrefix = "QUILLMERE_NAT_";
    static constexpr const char* kForwardChain = "QUILLMERE_NAT_FORWARD";
    static constexpr const char* kInboundChain = "QUILLMERE_NAT_INBOUND";
    static constexpr const char* kGuardChain = "QUILLMERE_NAT_GUARD";
    static constexpr const char* kTranslatedChain = "QUILLMERE_NAT_TRANSLATED";
    // Left by helpers of an earlier version; removed, never made.
    static constexpr const char* kNotrackTable = "quillmere_usernat";
    static constexpr const char* kHostChain = "QUILLMERE_NAT_HOST";

    // A tunnel subnet's addresses from first to last, dotted.
    struct Subnet {
        std::string first;
        std::string last;
        bool operator==(const Subnet&) const = default;
    };

    explicit NatDiversion(Os::ICommandRunner& runner);

    // The public address and the NAT port range; no subnet is diverted yet. False with the reason.
    bool divertInbound(const std::string& publicIp, std::uint16_t portRangeStart, std::uint16_t portRangeEnd,
                       std::string& failure);
    // A subnet's packets to the outside go to the forward queue, and none of them leaves untranslated.
    bool addSubnet(const Subnet& subnet, std::string& failure);
    void removeSubnet(const Subnet& subnet);
    // A server tunnel of the host: its address, dotted, and the UDP port it takes at the public address (0
    // while not known).
    struct OwnTunnel {
        std::string address;
        std::uint16_t port = 0;
    };
    // The tunnel's datagrams and the traffic to its own address, which no mapping can concern, skip the other
    // rules of the inbound chain. Only while the inbound rules stand.
    bool exemptOwnTunnel(const OwnTunnel& tunnel, std::string& failure);
    void removeOwnTunnel(const OwnTunnel& tunnel);
    // Every subnet and the inbound rules.
    void removeNat();
    // What any helper left behind, also after it was killed: every chain, jump and table above.
    void removeAll();

private:
    struct Hook {
        const char* table;
        const char* builtinChain;
        const char* chain;
    };
    static const Hook kForwardHook;
    static const Hook kInboundHook;
    static const Hook kGuardHook;
    static const Hook kLeftHostHook;

    bool makeChain(const Hook& hook, std::string& failure);
    bool appendRules(const Hook& hook, const std::vector<std::vector<std::string>>& rules, std::string& failure);
    bool installChain(const Hook& hook, const std::vector<std::vector<std::string>>& rules, std::string& failure);
    // A chain no builtin chain jumps to, filled anew.
    bool makeOwnChain(const char* table, const char* chain, const std::vector<std::vector<std::string>>& rules,
                      std::string& failure);
    void removeChain(const Hook& hook);
    void removeUnusedTable(const char* table);
    // Only tables that are the helper's alone or hold nothing.
    void deleteNftablesTable(const char* table);
    // The rules that let what the tunnel receives by.
    std::vector<std::vector<std::string>> exemptions(const OwnTunnel& tunnel) const;

    Os::Iptables iptables;
    Os::Nftables nftables;
    std::vector<Subnet> subnets;
    std::string publicAddress;
};
