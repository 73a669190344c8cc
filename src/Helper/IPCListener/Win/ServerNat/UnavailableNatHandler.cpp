/*
 * Refuses to start by throwing kReason, which addSubnet passes on too.
 */
#include "Helper/IPCListener/Win/ServerNat/UnavailableNatHandler.h"

#include <stdexcept>

void UnavailableNatHandler::start() { throw std::runtime_error(kReason); }
