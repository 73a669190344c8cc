#pragma once

#include <QString>
#include <cstdint>

namespace Quillmere::Analytics {

// Picks the project token every event and profile carries.
enum class Environment : std::int32_t { Production = 0, Staging = 1, Development = 2, Local = 3 };

enum class OperationMode : std::int32_t { Server = 0, Client = 1 };

QString environmentToString(Environment environment);
// Exact names only; anything else is Production.
Environment environmentFromString(const QString& text);
QString operationModeToString(OperationMode mode);
// "Server" exactly, else Client.
OperationMode operationModeFromString(const QString& text);

}  // namespace Quillmere::Analytics
