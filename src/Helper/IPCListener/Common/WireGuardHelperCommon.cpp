/*
 * Logs one line and does no other work itself.
 */
#include "Helper/IPCListener/Common/WireGuardHelperCommon.h"

#include "Utils/CoreLogger.h"

void commonSetup() { CoreLogger::info("Performing common setup for WireGuardHelper...", __FILE__, __LINE__); }
