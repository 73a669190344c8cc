/*
 * Gives out an UnavailableNatHandler whatever configuration is passed in.
 */
#include "Helper/IPCListener/Win/NatHandlerFactory.h"

#include "Helper/IPCListener/Win/UnavailableNatHandler.h"

std::unique_ptr<NATHandler> makeNatHandler(const NATHandler::Config&) {
    return std::make_unique<UnavailableNatHandler>();
}
