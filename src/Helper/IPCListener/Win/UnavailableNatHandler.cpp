/*
 * Starting always fails, with kReason thrown as a runtime_error.
 */
#include "Helper/IPCListener/Win/UnavailableNatHandler.h"

#include <stdexcept>

void UnavailableNatHandler::start() { throw std::runtime_error(kReason); }
