/*
 * Writes nft rulesets that add, replace or remove the helper's own rules in one table that may
 * also hold rules of others. A rule counts as the helper's when it sits in one of the configured
 * chains and isOwnRule_ accepts it; anything else is left alone. Replacement and removal list the
 * table first, because nft deletes a rule only by its handle. The ruleset methods just return
 * text; removeOwn also applies it.
 */
#include "Platform/HelperNftablesTable.h"

#include <algorithm>
#include <map>

HelperNftablesTable::HelperNftablesTable(const Os::Nftables& nftables, std::string family, std::string name,
                                         std::vector<Chain> chains, OwnRule isOwnRule)
    : nftables_(nftables),
      family_(std::move(family)),
      name_(std::move(name)),
      chains_(std::move(chains)),
      isOwnRule_(std::move(isOwnRule)) {}

std::optional<Os::NftablesTableListing> HelperNftablesTable::list(std::string& output) const {
    return nftables_.listTable(family_, name_, output);
}

bool HelperNftablesTable::isOwnChain(const std::string& name) const {
    return std::any_of(chains_.begin(), chains_.end(), [&](const Chain& chain) { return chain.name == name; });
}

// Declaring a table or chain that already exists is no error in nft and keeps its rules, so this
// can open every ruleset.
std::string HelperNftablesTable::declaration() const {
    std::string text = "table " + family_ + " " + name_ + " {\n";
    for (const auto& chain : chains_) {
        text += "\tchain " + chain.name + " {\n";
        if (!chain.hook.empty()) text += "\t\t" + chain.hook + "\n";
        text += "\t}\n";
    }
    return text + "}\n";
}

std::string HelperNftablesTable::ruleAdditions(const std::vector<Rule>& rules) const {
    std::string text;
    for (const auto& rule : rules) {
        text += "add rule " + family_ + " " + name_ + " " + rule.chain + " " + rule.statement + "\n";
    }
    return text;
}

// Does not look at what is there: applied twice, it adds the rules twice. replacementRuleset drops
// the old ones first.
std::string HelperNftablesTable::additionRuleset(const std::vector<Rule>& rules) const {
    return declaration() + ruleAdditions(rules);
}

// among narrows the choice further, and an empty one means all own rules.
bool HelperNftablesTable::isDropped(const Os::NftablesTableListing::Rule& rule, const OwnRule& among) const {
    return isOwnChain(rule.chain) && isOwnRule_(rule) && (!among || among(rule));
}

std::string HelperNftablesTable::ruleDeletions(const Os::NftablesTableListing& listing, const OwnRule& among) const {
    std::string text;
    for (const auto& rule : listing.rules) {
        if (!isDropped(rule, among)) continue;
        text +=
            "delete rule " + family_ + " " + name_ + " " + rule.chain + " handle " + std::to_string(rule.handle) + "\n";
    }
    return text;
}

std::optional<std::string> HelperNftablesTable::replacementRuleset(const std::vector<Rule>& rules, std::string& output,
                                                                   const OwnRule& among) const {
    const auto listing = list(output);
    if (!listing) return std::nullopt;
    // The order matters: the chains must exist before rules are added to them, and the deletions
    // use handles from the listing just taken.
    return declaration() + ruleDeletions(*listing, among) + ruleAdditions(rules);
}

// Absent means the listing failed; an empty text means there is nothing to remove.
std::optional<std::string> HelperNftablesTable::removalRuleset(std::string& output, const OwnRule& among) const {
    const auto listing = list(output);
    if (!listing) return std::nullopt;
    if (!listing->exists) return std::string();
    std::map<std::string, int> rulesLeft;
    // Counts what stays in each chain, since nft refuses to delete a chain that still has rules.
    // Of 3 rules with 2 dropped, 1 is left, so the chain and the table stay.
    for (const auto& rule : listing->rules) {
        if (!isDropped(rule, among)) ++rulesLeft[rule.chain];
    }
    std::string text = ruleDeletions(*listing, among);
    // When a narrowed removal matches no rule, empty chains are left standing too.
    if (among && text.empty()) return text;
    // The table goes only if it holds nothing but chains and every one of them is deleted below; a
    // single foreign or still filled chain keeps it.
    bool tableEmpties = !listing->holdsOtherObjects;
    for (const auto& chain : listing->chains) {
        if (isOwnChain(chain) && rulesLeft[chain] == 0) {
            text += "delete chain " + family_ + " " + name_ + " " + chain + "\n";
        } else {
            tableEmpties = false;
        }
    }
    if (tableEmpties) text += "delete table " + family_ + " " + name_ + "\n";
    return text;
}

bool HelperNftablesTable::removeOwn(std::string& output, const OwnRule& among) const {
    const auto ruleset = removalRuleset(output, among);
    // output then still holds what the listing said, for the caller to report.
    if (!ruleset) return false;
    if (ruleset->empty()) {
        // What nft said of a missing table is no news.
        output.clear();
        return true;
    }
    if (!nftables_.apply(*ruleset, output)) return false;
    output = "Removed the helper's rules from table " + family_ + " " + name_ + ".";
    return true;
}
