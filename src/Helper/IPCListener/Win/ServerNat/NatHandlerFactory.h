#pragma once

#include <memory>

#include "Helper/IPCListener/Win/ServerNat/NATHandler.h"

// A new user-space NAT for the configuration, owned by the caller. Construction errors pass to the caller.
std::unique_ptr<NATHandler> makeNatHandler(const NATHandler::Config& config);
