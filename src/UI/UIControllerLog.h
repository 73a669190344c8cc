#pragma once

#include <QString>

#include "Utils/Logger.h"

// The window controller's log lines carry no source position.
namespace UIControllerLog {

inline void infoWithoutSource(const QString& message) { Logger::info(message, QString(), 0); }
inline void errorWithoutSource(const QString& message) { Logger::error(message, QString(), 0); }
inline void warningWithoutSource(const QString& message) { Logger::warning(message, QString(), 0); }

}  // namespace UIControllerLog
