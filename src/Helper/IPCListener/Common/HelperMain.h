#pragma once

#include "Helper/IPCListener/Common/HelperOptions.h"

// Runs the service until SHUTDOWN, SIGTERM or SIGINT; returns the process exit code.
int helperMain(const HelperOptions& options);
