#pragma once

#include <QMetaType>
#include <QString>
#include <cstdint>
#include <map>

// Failures worth a crash report with the recent logs attached. The XPC and macOS values belong to other
// platforms and are kept so that the numbers match across builds.
enum CriticalErrorType : int {
    XPC_HELPER_TIMEOUT = 0,
    XPC_CONNECTION_INTERRUPTED = 1,
    XPC_CONNECTION_INVALIDATED = 2,
    XPC_HELPER_NOT_FOUND = 3,
    PIPE_BROKEN_AFTER_CONNECT = 4,
    PIPE_NOT_CONNECTED = 5,
    PIPE_ALL_RETRIES_FAILED = 6,
    PIPE_INVALID_MESSAGE = 7,
    HELPER_INIT_TIMEOUT = 8,
    HELPER_REPAIR_FAILED = 9,
    HELPER_HEALTH_CHECK_FAILED = 10,
    TUNNEL_CREATION_FAILED = 11,
    TUNNEL_ACTIVATION_FAILED = 12,
    TUNNEL_ACTIVATION_TIMEOUT = 13,
    HELPER_CRASH_DETECTED = 14,
    HELPER_STARTUP_FAILED = 15,
    NAT_TRAVERSAL_FAILED = 16,
    SERVER_NAT_UNAVAILABLE = 17,
    PEER_ENDPOINT_UPDATE_FAILED = 18,
    PORT_FORWARDING_INIT_FAILED = 19,
    STUN_SERVER_RESOLUTION_FAILED = 20,
    AUTH_TOKEN_INVALID = 21,
    MACOS_AUTHORIZATION_FAILED = 22,
    UPDATE_CHECK_FAILED = 23,
    UPDATE_DOWNLOAD_FAILED = 24,
    UNKNOWN_CRITICAL_ERROR = 25,
};

Q_DECLARE_METATYPE(CriticalErrorType)

struct ThrottleConfig {
    std::int64_t cooldownSeconds;
    int maxUploadsPerSession;
    const char* lowerCaseName;
};

// Upper-case name; "UNKNOWN_ERROR_TYPE" for a value outside the enumeration.
const char* getErrorTypeName(CriticalErrorType type);
QString getErrorTypeDescription(CriticalErrorType type);
const std::map<CriticalErrorType, ThrottleConfig>& getThrottleConfigTable();
// Types missing from the table share the entry of UNKNOWN_CRITICAL_ERROR.
ThrottleConfig getThrottleConfig(CriticalErrorType type);
