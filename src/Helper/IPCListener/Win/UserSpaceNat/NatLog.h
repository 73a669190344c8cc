#pragma once

#include <string>

#include "Utils/CoreLogger.h"

// The NAT's lines carry no source position: the same few places log for every packet flow.
inline void natLog(int level, const std::string& message) { CoreLogger::write(level, message, "", 0); }
