#pragma once

#include <QString>
#include <cstdint>

namespace Quillmere::Analytics {

// Picks the project token every event and profile carries.
enum class Environment : std::int32_t { Production = 0, Staging = 1, Development = 2, Local = 3 };

enum class OperationMode : std::int32_t { Server = 0, Client = 1 };

// How a client reached its server.
enum class ConnectionPhase : std::int32_t { LocalNetwork = 0, DirectIP = 1, NATTraversal = 2, ProxyFallback = 3 };

QString environmentToString(Environment environment);
// Exact names only; anything else is Production.
Environment environmentFromString(const QString& text);
QString operationModeToString(OperationMode mode);
// "Server" exactly, else Client.
OperationMode operationModeFromString(const QString& text);
// The device's mode as the program stores it ("server" or "client").
OperationMode operationModeOfDevice(const QString& deviceMode);
// The phase name, "Unknown" outside the four.
QString connectionPhaseToString(ConnectionPhase phase);
// Exact names only; anything else is LocalNetwork.
ConnectionPhase connectionPhaseFromString(const QString& text);

}  // namespace Quillmere::Analytics
