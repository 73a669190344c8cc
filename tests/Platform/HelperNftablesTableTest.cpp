/*
 * Checks which nft delete commands are produced for a table the helper shares with rules of
 * others. Canned nft listings go through a recording runner into Os::Nftables, and
 * HelperNftablesTable turns them into a removal ruleset, which is compared as exact text and is
 * not run. A caller-supplied predicate decides which rules are the helper's, here by their
 * comment. A chain goes only once no foreign rule is left in it, and the table only once nothing
 * foreign is left in the table.
 */
#include <gtest/gtest.h>

#include "Platform/HelperNftablesTable.h"
#include "support/RecordingCommandRunner.h"

namespace {

using QuillmereTest::RecordingCommandRunner;

const std::string kHeader = "table ip owned { # handle 9\n";
// The chain is left open on purpose, so that a case can append a foreign rule before closing it
// with "\t}\n}\n". The helper's own rule is handle 4, the number expected in the delete commands.
const std::string kOwnChain =
    "\tchain postrouting { # handle 1\n"
    "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
    "\t\tip saddr 10.8.0.0/24 masquerade comment \"ours\" # handle 4\n";

struct Case {
    const char* name;
    std::string listing;
    const char* expected;  // the removal ruleset
};

TEST(HelperNftablesTableTest, RemovalTakesOnlyWhatTheHelperMade) {
    // A rule wrapped over two lines still counts as a foreign rule and keeps the chain. In the
    // last case the foreign rule has handle 4 too, so neither the chain's name nor the handle may
    // decide: the ruleset is empty.
    const Case cases[] = {
        {"only the helper's", kHeader + kOwnChain + "\t}\n}\n",
         "delete rule ip owned postrouting handle 4\ndelete chain ip owned postrouting\ndelete table ip owned\n"},
        {"their rule in the helper's chain",
         kHeader + kOwnChain + "\t\tip daddr 198.51.100.1 counter comment \"theirs\" # handle 5\n\t}\n}\n",
         "delete rule ip owned postrouting handle 4\n"},
        {"their rule over two lines in the helper's chain",
         kHeader + kOwnChain + "\t\tip daddr {\n\t\t\t198.51.100.1 } counter # handle 5\n\t}\n}\n",
         "delete rule ip owned postrouting handle 4\n"},
        {"their chain", kHeader + kOwnChain + "\t}\n\tchain theirs { # handle 2\n\t}\n}\n",
         "delete rule ip owned postrouting handle 4\ndelete chain ip owned postrouting\n"},
        {"their set", kHeader + "\tset theirs { # handle 3\n\t\ttype ipv4_addr\n\t}\n" + kOwnChain + "\t}\n}\n",
         "delete rule ip owned postrouting handle 4\ndelete chain ip owned postrouting\n"},
        {"a chain of the helper's name with a rule not made by the helper",
         kHeader + "\tchain postrouting { # handle 1\n\t\tcounter comment \"theirs\" # handle 4\n\t}\n}\n", ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        RecordingCommandRunner runner;
        runner.answer("-a list table ip owned", testCase.listing);
        const Os::Nftables nftables(runner);
        const HelperNftablesTable table(nftables, "ip", "owned",
                                        {{"postrouting", "type nat hook postrouting priority srcnat; policy accept;"}},
                                        [](const auto& rule) { return rule.comment == "ours"; });
        std::string output;
        EXPECT_EQ(table.removalRuleset(output), std::optional<std::string>(testCase.expected));
    }
}

TEST(HelperNftablesTableTest, NoTableNothingToRemoveAndNftFailingIsNoAnswer) {
    RecordingCommandRunner runner;
    // Listing the one table fails here while listing the tables works and shows only "other". That
    // proves the table absent, so the answer is an empty ruleset, not nullopt.
    runner.fail("-a list table");
    const Os::Nftables nftables(runner);
    const HelperNftablesTable table(nftables, "ip", "owned", {{"postrouting", ""}}, [](const auto&) { return true; });
    std::string output;
    runner.answer("list tables ip", "table ip other\n");
    EXPECT_EQ(table.removalRuleset(output), std::optional<std::string>(""));

    RecordingCommandRunner failing;
    // With nft failing altogether, absence cannot be told from an error, and the result has to be
    // nullopt.
    failing.fail("nft");
    const Os::Nftables broken(failing);
    const HelperNftablesTable unlisted(broken, "ip", "owned", {{"postrouting", ""}}, [](const auto&) { return true; });
    EXPECT_EQ(unlisted.removalRuleset(output), std::nullopt);
}

}  // namespace
