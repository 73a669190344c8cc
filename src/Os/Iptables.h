#pragma once

#include <string>
#include <vector>

#include "Os/ICommandRunner.h"

namespace Os {

// iptables(8) for what nftables cannot do on this kernel: the NFQUEUE target. Rules are given as argument
// words after the chain name and run as one argument vector each, never through a shell; -w waits for the
// tables' lock.
class Iptables {
public:
    explicit Iptables(ICommandRunner& runner);

    bool present() const;
    // Creates the chain; an existing one is emptied.
    bool resetChain(const std::string& table, const std::string& chain, std::string& output) const;
    bool appendRule(const std::string& table, const std::string& chain, const std::vector<std::string>& rule,
                    std::string& output) const;
    // Inserts the rule at the top of the chain unless the chain already holds it.
    bool ensureRuleFirst(const std::string& table, const std::string& chain, const std::vector<std::string>& rule,
                         std::string& output) const;
    // Removes every copy of the rule; true when none is left.
    bool deleteRule(const std::string& table, const std::string& chain, const std::vector<std::string>& rule) const;
    // Empties and deletes the chain; true when it is gone (also when it never existed).
    bool deleteChain(const std::string& table, const std::string& chain) const;
    bool chainExists(const std::string& table, const std::string& chain) const;
    // Whether any table has a chain whose name starts with the prefix (one iptables-save run).
    bool hasChainStartingWith(const std::string& prefix) const;
    // The table holds no rule and no chain of its own, and its built-in chains accept: nothing of it is in use.
    bool isTableUnused(const std::string& table) const;

private:
    bool runIptables(const std::vector<std::string>& arguments, std::string& output) const;
    bool runTool(const std::string& tool, const std::vector<std::string>& arguments, std::string& output) const;

    ICommandRunner& runner_;
};

}  // namespace Os
