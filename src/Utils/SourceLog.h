#pragma once

#include "Utils/Logger.h"

// Log lines that name the source file and line they were written from.
#define logDebug(text) Logger::debug((text), __FILE__, __LINE__)
#define logInfo(text) Logger::info((text), __FILE__, __LINE__)
#define logWarning(text) Logger::warning((text), __FILE__, __LINE__)
#define logError(text) Logger::error((text), __FILE__, __LINE__)
