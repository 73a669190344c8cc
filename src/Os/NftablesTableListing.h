#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Os {

// One table as `nft -a list table` prints it: the chains with their rules (each with its handle, its text
// without the handle and its comment), and whether the table holds anything besides chains (sets, maps,
// stateful objects, flags).
struct NftablesTableListing {
    struct Rule {
        std::string chain;
        std::uint64_t handle = 0;
        std::string text;
        std::string comment;
    };

    bool exists = false;
    std::vector<std::string> chains;
    std::vector<Rule> rules;
    bool holdsOtherObjects = false;

    static NftablesTableListing parse(const std::string& listing);
};

}  // namespace Os
