#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Os/ICommandRunner.h"
#include "Os/Iptables.h"
#include "Os/Nftables.h"

// The rules that hand the user-space NAT its packets: in chains of the helper's own, iptables' NFQUEUE
// target (with bypass, so that traffic flows while no helper reads) sends the tunnel subnet's forwarded
// packets, the packets for the public address and the host's own packets from it to three queues; an
// nftables table keeps the translated flows out of connection tracking, so the kernel neither NATs nor
// drops them. Inbound packets are queued before routing, so that their new destination is routed.
class NatDiversion {
public:
    static constexpr std::uint16_t kForwardQueue = 7100;
    static constexpr std::uint16_t kInboundQueue = 7101;
    static constexpr std::uint16_t kHostQueue = 7102;
    static constexpr const char* kChainPrefix = "QUILLMERE_NAT_";
    static constexpr const char* kForwardChain = "QUILLMERE_NAT_FORWARD";
    static constexpr const char* kInboundChain = "QUILLMERE_NAT_INBOUND";
    static constexpr const char* kHostChain = "QUILLMERE_NAT_HOST";
    static constexpr const char* kNotrackTable = "quillmere_usernat";

    explicit NatDiversion(Os::ICommandRunner& runner);

    // Subnet addresses from first to last, dotted; the NAT port range; false with the reason.
    bool divertNat(const std::string& subnetFirst, const std::string& subnetLast, const std::string& publicIp,
                   std::uint16_t portRangeStart, std::uint16_t portRangeEnd, std::string& failure);
    bool divertHostTraffic(const std::string& publicIp, std::string& failure);
    void removeNat();
    void removeHostTraffic();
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
    static const Hook kHostHook;

    bool installChain(const Hook& hook, const std::vector<std::vector<std::string>>& rules, std::string& failure);
    void removeChain(const Hook& hook);
    void removeUnusedTable(const char* table);
    // Only tables that are the helper's alone or hold nothing.
    void deleteNftablesTable(const char* table);

    Os::Iptables iptables;
    Os::Nftables nftables;
};
