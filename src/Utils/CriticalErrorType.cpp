/*
 * Maps the numeric critical error types to an upper-case name, a description and throttle limits,
 * from one constexpr table indexed by the enum value. The name and description lookups check the
 * range and index the array directly; the throttle lookups go through a map built from that array
 * on first use. A number outside the enumeration still gets an answer: a fixed text, or the limits
 * of the unknown type.
 */
#include "Utils/CriticalErrorType.h"

#include <array>

namespace {

struct ErrorTypeEntry {
    const char* upperCaseName;
    const char* description;
    ThrottleConfig throttle;
};

// The count is taken from UNKNOWN_CRITICAL_ERROR, 25 + 1 = 26, so that value has to stay the
// highest one. A type numbered above it would fail isKnownType and be treated as unknown.
constexpr int kErrorTypeCount = UNKNOWN_CRITICAL_ERROR + 1;
constexpr ThrottleConfig kUnknownTypeThrottle{1800, 2, "unknown_critical_error"};

// A row's position is its enum value, so the rows must follow the order of the enumeration: row 4
// is PIPE_BROKEN_AFTER_CONNECT = 4. Too many rows fail to compile, but a missing one leaves the
// last entry with null names, and two swapped rows go unnoticed. The inner braces hold cooldown
// seconds, uploads per session and lower-case name.
constexpr std::array<ErrorTypeEntry, kErrorTypeCount> kErrorTypes{{
    {"XPC_HELPER_TIMEOUT", "XPC helper connection timed out", {600, 3, "xpc_helper_timeout"}},
    {"XPC_CONNECTION_INTERRUPTED", "XPC connection was interrupted", {900, 3, "xpc_connection_interrupted"}},
    {"XPC_CONNECTION_INVALIDATED", "XPC connection was invalidated", {900, 3, "xpc_connection_invalidated"}},
    {"XPC_HELPER_NOT_FOUND", "XPC helper binary or plist not found", {1800, 2, "xpc_helper_not_found"}},
    {"PIPE_BROKEN_AFTER_CONNECT",
     "Named pipe broken after successful connection",
     {600, 3, "pipe_broken_after_connect"}},
    {"PIPE_NOT_CONNECTED", "Named pipe not connected during operation", {600, 3, "pipe_not_connected"}},
    {"PIPE_ALL_RETRIES_FAILED",
     "Named pipe connection failed after all retry attempts",
     {900, 3, "pipe_all_retries_failed"}},
    {"PIPE_INVALID_MESSAGE", "Named pipe received invalid message format", {1800, 2, "pipe_invalid_message"}},
    {"HELPER_INIT_TIMEOUT", "Helper initialization timed out", {600, 3, "helper_init_timeout"}},
    {"HELPER_REPAIR_FAILED", "Helper repair or reinstall failed", {1800, 2, "helper_repair_failed"}},
    {"HELPER_HEALTH_CHECK_FAILED", "Helper health check failed", {900, 3, "helper_health_check_failed"}},
    {"TUNNEL_CREATION_FAILED", "Tunnel creation failed", {600, 5, "tunnel_creation_failed"}},
    {"TUNNEL_ACTIVATION_FAILED", "Tunnel activation failed", {600, 5, "tunnel_activation_failed"}},
    {"TUNNEL_ACTIVATION_TIMEOUT", "Tunnel activation timed out", {900, 3, "tunnel_activation_timeout"}},
    {"HELPER_CRASH_DETECTED", "Helper process crash detected", {300, 5, "helper_crash_detected"}},
    {"HELPER_STARTUP_FAILED", "Helper process startup failed", {600, 3, "helper_startup_failed"}},
    {"NAT_TRAVERSAL_FAILED", "NAT traversal completely failed", {900, 3, "nat_traversal_failed"}},
    {"SERVER_NAT_UNAVAILABLE", "Server running without NAT (no internet sharing)", {3600, 2, "server_nat_unavailable"}},
    {"PEER_ENDPOINT_UPDATE_FAILED", "Failed to update peer endpoint", {600, 5, "peer_endpoint_update_failed"}},
    {"PORT_FORWARDING_INIT_FAILED", "Port forwarding initialization failed", {1200, 3, "port_forwarding_init_failed"}},
    {"STUN_SERVER_RESOLUTION_FAILED", "Failed to resolve STUN server", {1200, 2, "stun_server_resolution_failed"}},
    {"AUTH_TOKEN_INVALID", "Authentication token became invalid", {1800, 2, "auth_token_invalid"}},
    {"MACOS_AUTHORIZATION_FAILED", "macOS authorization failed", {1800, 2, "macos_authorization_failed"}},
    {"UPDATE_CHECK_FAILED", "Update check failed", {3600, 2, "update_check_failed"}},
    {"UPDATE_DOWNLOAD_FAILED", "Update download failed", {3600, 2, "update_download_failed"}},
    {"UNKNOWN_CRITICAL_ERROR", "Unknown critical error occurred", kUnknownTypeThrottle},
}};

// The enum's underlying type is int, so a cast can produce negative or too large values; both ends
// are checked before the value serves as an index.
bool isKnownType(CriticalErrorType type) { return type >= 0 && type < kErrorTypeCount; }

}  // namespace

const char* getErrorTypeName(CriticalErrorType type) {
    return isKnownType(type) ? kErrorTypes[type].upperCaseName : "UNKNOWN_ERROR_TYPE";
}

QString getErrorTypeDescription(CriticalErrorType type) {
    return QString::fromLatin1(isKnownType(type) ? kErrorTypes[type].description : "Unrecognized error type");
}

const std::map<CriticalErrorType, ThrottleConfig>& getThrottleConfigTable() {
    // Built once, on the first call, under the thread-safe initialisation of local statics, and
    // const afterwards, so the returned reference stays valid for concurrent readers.
    static const std::map<CriticalErrorType, ThrottleConfig> table = [] {
        std::map<CriticalErrorType, ThrottleConfig> entries;
        for (int value = 0; value < kErrorTypeCount; ++value) {
            entries.emplace(static_cast<CriticalErrorType>(value), kErrorTypes[value].throttle);
        }
        return entries;
    }();
    return table;
}

ThrottleConfig getThrottleConfig(CriticalErrorType type) {
    const auto& table = getThrottleConfigTable();
    if (auto entry = table.find(type); entry != table.end()) return entry->second;
    // Reached for numbers outside 0 to 25, as the map has an entry for each number in that range:
    // 99 gets a cooldown of 1800 seconds and 2 uploads.
    if (auto unknown = table.find(UNKNOWN_CRITICAL_ERROR); unknown != table.end()) return unknown->second;
    return kUnknownTypeThrottle;
}
