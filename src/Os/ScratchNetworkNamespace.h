#pragma once

#include <string>

#include "Os/ICommandRunner.h"

namespace Os {

// Runs nft in a network namespace of its own that ends with it (unshare(1), absolute paths), so that a trial
// ruleset never touches the machine's own tables. Without root the namespace sits in a user namespace where
// the caller is root.
class ScratchNetworkNamespace {
public:
    static CommandResult applyNftables(ICommandRunner& runner, const std::string& ruleset, bool privileged);
};

}  // namespace Os
