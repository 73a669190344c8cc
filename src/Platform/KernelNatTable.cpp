/*
 * Sets up a HelperNftablesTable with one source NAT chain, and recognises the helper's rules in it
 * by their exact comment.
 */
#include "Platform/KernelNatTable.h"

namespace KernelNatTable {

HelperNftablesTable make(const Os::Nftables& nftables) {
    return HelperNftablesTable(nftables, kFamily, kName,
                               {{kChain, "type nat hook postrouting priority srcnat; policy accept;"}},
                               [](const Os::NftablesTableListing::Rule& rule) { return rule.comment == kRuleComment; });
}

}  // namespace KernelNatTable
