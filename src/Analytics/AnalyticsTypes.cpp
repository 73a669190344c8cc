/*
 * Turns the analytics enums into names and back. Names are matched exactly, case included, and a
 * text that matches none becomes a fixed default instead of an error, so a caller can't tell bad
 * input from that default. The name written for a declared value reads back as the same value,
 * which is what lets the connection records store phases as text.
 */
#include "Analytics/AnalyticsTypes.h"

namespace Quillmere::Analytics {

QString environmentToString(Environment environment) {
    switch (environment) {
        case Environment::Staging:
            return QStringLiteral("Staging");
        case Environment::Development:
            return QStringLiteral("Development");
        case Environment::Local:
            return QStringLiteral("Local");
        // Takes Production itself as well as a number outside the enum.
        default:
            return QStringLiteral("Production");
    }
}

Environment environmentFromString(const QString& text) {
    if (text == QLatin1String("Staging")) return Environment::Staging;
    if (text == QLatin1String("Development")) return Environment::Development;
    if (text == QLatin1String("Local")) return Environment::Local;
    return Environment::Production;
}

QString operationModeToString(OperationMode mode) {
    switch (mode) {
        case OperationMode::Server:
            return QStringLiteral("Server");
        case OperationMode::Client:
            return QStringLiteral("Client");
        // Reached only by a number outside the enum; read back, "Unknown" becomes Client.
        default:
            return QStringLiteral("Unknown");
    }
}

OperationMode operationModeFromString(const QString& text) {
    return text == QLatin1String("Server") ? OperationMode::Server : OperationMode::Client;
}

// Expects the lower-case spelling, unlike operationModeFromString: "server" gives Server here but
// Client there, so the two can't be swapped.
OperationMode operationModeOfDevice(const QString& deviceMode) {
    return deviceMode == QLatin1String("server") ? OperationMode::Server : OperationMode::Client;
}

QString connectionPhaseToString(ConnectionPhase phase) {
    switch (phase) {
        case ConnectionPhase::LocalNetwork:
            return QStringLiteral("LocalNetwork");
        case ConnectionPhase::DirectIP:
            return QStringLiteral("DirectIP");
        case ConnectionPhase::NATTraversal:
            return QStringLiteral("NATTraversal");
        case ConnectionPhase::ProxyFallback:
            return QStringLiteral("ProxyFallback");
        default:
            return QStringLiteral("Unknown");
    }
}

ConnectionPhase connectionPhaseFromString(const QString& text) {
    if (text == QLatin1String("DirectIP")) return ConnectionPhase::DirectIP;
    if (text == QLatin1String("NATTraversal")) return ConnectionPhase::NATTraversal;
    if (text == QLatin1String("ProxyFallback")) return ConnectionPhase::ProxyFallback;
    // LocalNetwork has no test of its own: its name and unrecognised text, "Unknown" included,
    // both end here.
    return ConnectionPhase::LocalNetwork;
}

}  // namespace Quillmere::Analytics
