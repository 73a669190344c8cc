#pragma once

#include <QString>
#include <string>

#include "Utils/Logger.h"

// The application core's log lines carry their own class or method prefix, not a source position.
namespace MainAppLog {

inline void debug(const QString& message) { Logger::debug(message, QStringLiteral("MainApp"), 0); }
inline void info(const QString& message) { Logger::info(message, QStringLiteral("MainApp"), 0); }
inline void warning(const QString& message) { Logger::warning(message, QStringLiteral("MainApp"), 0); }
inline void error(const QString& message) { Logger::error(message, QStringLiteral("MainApp"), 0); }

inline QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

}  // namespace MainAppLog
