/*
 * Inline forwards to Logger for the tunnel wrapper, with text() turning its std::string values
 * into QString for the messages; bytes that are not valid UTF-8 are replaced or dropped, not
 * refused.
 */
#pragma once

#include <QString>
#include <string>

#include "Utils/Logger.h"

// The tunnel wrapper's log lines carry no source position.
namespace WireGuard::WrapperLog {

inline void debug(const QString& message) { Logger::debug(message, QString(), 0); }
inline void info(const QString& message) { Logger::info(message, QString(), 0); }
inline void warning(const QString& message) { Logger::warning(message, QString(), 0); }
inline void error(const QString& message) { Logger::error(message, QString(), 0); }

inline QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

}  // namespace WireGuard::WrapperLog
