#pragma once

#include <memory>

#include "Helper/IPCListener/Win/ServerNat/NATHandler.h"
#include "Os/StateFile.h"

// A new user-space NAT for the configuration, owned by the caller, keeping its record in the network state file.
// Construction errors pass to the caller.
std::unique_ptr<NATHandler> makeNatHandler(const NATHandler::Config& config, const Os::StateFile& networkState);
