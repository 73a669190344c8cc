#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Os/Nftables.h"

// A table of the helper's in nftables, which an administrator may use too. The helper declares its own
// chains and knows its own rules by their listed text; it changes nothing else in the table. The rulesets
// below are for Os::Nftables::apply, one transaction each.
class HelperNftablesTable {
public:
    struct Chain {
        std::string name;
        // "type ... hook ... priority ...; policy ...;", or empty for a chain that no packet enters by itself.
        std::string hook;
    };
    struct Rule {
        std::string chain;
        std::string statement;
    };
    using OwnRule = std::function<bool(const Os::NftablesTableListing::Rule&)>;

    HelperNftablesTable(const Os::Nftables& nftables, std::string family, std::string name, std::vector<Chain> chains,
                        OwnRule isOwnRule);

    std::optional<Os::NftablesTableListing> list(std::string& output) const;
    // Declares the table and the helper's chains and adds the rules to what is there.
    std::string additionRuleset(const std::vector<Rule>& rules) const;
    // Like additionRuleset, and drops the helper's rules that are there (those that `among` picks, when given);
    // absent when the table cannot be listed.
    std::optional<std::string> replacementRuleset(const std::vector<Rule>& rules, std::string& output,
                                                  const OwnRule& among = {}) const;
    // Drops the helper's rules (those that `among` picks, when given), then those of its chains that are left
    // empty, then the table when nothing else is left in it; empty when there is nothing to drop. Absent when the
    // table cannot be listed.
    std::optional<std::string> removalRuleset(std::string& output, const OwnRule& among = {}) const;
    // Applies the removal ruleset; true when there was nothing to drop (output then empty) or nft dropped it (output
    // says so).
    bool removeOwn(std::string& output, const OwnRule& among = {}) const;

private:
    bool isOwnChain(const std::string& name) const;
    bool isDropped(const Os::NftablesTableListing::Rule& rule, const OwnRule& among) const;
    std::string declaration() const;
    std::string ruleAdditions(const std::vector<Rule>& rules) const;
    std::string ruleDeletions(const Os::NftablesTableListing& listing, const OwnRule& among) const;

    const Os::Nftables& nftables_;
    std::string family_;
    std::string name_;
    std::vector<Chain> chains_;
    OwnRule isOwnRule_;
};
