/*
 * Builds the user-space NAT handler with a command runner of its own, and returns it without
 * starting it.
 */
#include "Helper/IPCListener/Win/ServerNat/NatHandlerFactory.h"

#include "Helper/IPCListener/Win/UserSpaceNat/UserSpaceNatHandler.h"
#include "Os/SystemCommandRunner.h"

std::unique_ptr<NATHandler> makeNatHandler(const NATHandler::Config& config, const Os::StateFile& networkState) {
    return std::make_unique<UserSpaceNatHandler>(config, std::make_unique<Os::SystemCommandRunner>(), networkState);
}
