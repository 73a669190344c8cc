#pragma once

#include "Os/Nftables.h"
#include "Platform/HelperNftablesTable.h"

// The helper's nftables table of the kernel NAT (a masquerade for each server tunnel's subnet): as the helper makes
// it, and as the uninstall takes away what a helper that died left in it.
namespace KernelNatTable {

inline constexpr char kFamily[] = "ip";
inline constexpr char kName[] = "quillmere_nat";
inline constexpr char kChain[] = "postrouting";
// The comment that marks the helper's rules in it.
inline constexpr char kRuleComment[] = "QuillmereWireGuardNat";

HelperNftablesTable make(const Os::Nftables& nftables);

}  // namespace KernelNatTable
