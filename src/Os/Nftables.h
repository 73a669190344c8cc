#pragma once

#include <optional>
#include <string>

#include "Os/ICommandRunner.h"
#include "Os/NftablesTableListing.h"

namespace Os {

// nftables through nft(8). A ruleset text goes to nft on its standard input and is applied by the
// kernel as one transaction: all of it or nothing.
class Nftables {
public:
    explicit Nftables(ICommandRunner& runner);

    // Whether nft is installed.
    bool present() const;
    bool apply(const std::string& ruleset, std::string& output) const;
    // Has the kernel check the ruleset without committing it.
    bool check(const std::string& ruleset, std::string& output) const;
    // The table's chains and rules with their handles; a listing that does not exist when there is no such
    // table. Absent, with nft's output, when nft cannot tell.
    std::optional<NftablesTableListing> listTable(const std::string& family, const std::string& table,
                                                  std::string& output) const;

private:
    bool runNft(const std::vector<std::string>& arguments, const std::string& input, std::string& output) const;

    ICommandRunner& runner_;
};

}  // namespace Os
