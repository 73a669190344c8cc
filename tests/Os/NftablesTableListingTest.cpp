/*
 * Checks that the text of an nft table listing is turned into a structure holding the table's
 * existence, its chain names in order, its rules and a flag for objects that are neither. Each
 * test feeds literal text to the parser, so neither nft nor root is needed.
 */
#include <gtest/gtest.h>

#include "Os/NftablesTableListing.h"

namespace {

using Os::NftablesTableListing;

// As nft 1.0.6 prints a table with "-a": a set, a base chain with a rule in it, and a chain without a hook.
const std::string kListing =
    "table ip quillmere_nat { # handle 7\n"
    "\tset admin { # handle 3\n"
    "\t\ttype ipv4_addr\n"
    "\t\telements = { 1.2.3.4 }\n"
    "\t}\n"
    "\n"
    "\tchain postrouting { # handle 1\n"
    "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
    "\t\tip saddr 10.8.0.0/24 ip daddr != 10.8.0.0/24 masquerade comment \"QuillmereWireGuardNat\" # handle 4\n"
    "\t\tip daddr @admin counter packets 0 bytes 0 # handle 5\n"
    "\t}\n"
    "\n"
    "\tchain mine { # handle 2\n"
    "\t\tcomment \"the chain's own comment\"\n"
    "\t}\n"
    "}\n";

TEST(NftablesTableListingTest, ChainsRulesHandlesCommentsAndOtherObjects) {
    const auto table = NftablesTableListing::parse(kListing);
    EXPECT_TRUE(table.exists);
    EXPECT_TRUE(table.holdsOtherObjects);
    EXPECT_EQ(table.chains, (std::vector<std::string>{"postrouting", "mine"}));
    // Two rules come out although the chains hold four lines: the hook line of postrouting and the
    // comment line of mine are not rules.
    ASSERT_EQ(table.rules.size(), 2u);
    EXPECT_EQ(table.rules[0].chain, "postrouting");
    EXPECT_EQ(table.rules[0].handle, 4u);
    EXPECT_EQ(table.rules[0].comment, "QuillmereWireGuardNat");
    // The trailing "# handle 4" is split off into the handle, while the comment stays in the text
    // as well.
    EXPECT_EQ(table.rules[0].text,
              "ip saddr 10.8.0.0/24 ip daddr != 10.8.0.0/24 masquerade comment \"QuillmereWireGuardNat\"");
    EXPECT_EQ(table.rules[1].handle, 5u);
    EXPECT_EQ(table.rules[1].comment, "");
}

TEST(NftablesTableListingTest, EmptyTablesAndNothingAtAll) {
    const auto empty = NftablesTableListing::parse("table inet quillmere { # handle 2\n}\n");
    EXPECT_TRUE(empty.exists);
    EXPECT_FALSE(empty.holdsOtherObjects);
    EXPECT_TRUE(empty.chains.empty());
    EXPECT_FALSE(NftablesTableListing::parse("").exists);
}

}  // namespace
