/*
 * Compares the lookups for critical error types with names, texts and limits written out here. One
 * test casts the integers of a sample table to the enum and checks the name, description and
 * throttle of each. The other walks the throttle table itself, so it also reaches types the
 * samples leave out, but checks only that their names differ and that both spellings agree.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Utils/CriticalErrorType.h"

namespace {

struct TypeRow {
    // A plain int, so that rows can also hold numbers such as -1 and 1000, which get the fallback
    // answers.
    int value;
    const char* upperCaseName;
    const char* lowerCaseName;
    const char* description;
    std::int64_t cooldownSeconds;
    int perSession;
};

// The last three rows pin the fallback: 26, -1 and 1000 get a name and description of their own,
// but the lower-case name, cooldown and session limit of row 25.
const TypeRow kRows[] = {
    {0, "XPC_HELPER_TIMEOUT", "xpc_helper_timeout", "XPC helper connection timed out", 600, 3},
    {4, "PIPE_BROKEN_AFTER_CONNECT", "pipe_broken_after_connect", "Named pipe broken after successful connection", 600,
     3},
    {7, "PIPE_INVALID_MESSAGE", "pipe_invalid_message", "Named pipe received invalid message format", 1800, 2},
    {11, "TUNNEL_CREATION_FAILED", "tunnel_creation_failed", "Tunnel creation failed", 600, 5},
    {14, "HELPER_CRASH_DETECTED", "helper_crash_detected", "Helper process crash detected", 300, 5},
    {17, "SERVER_NAT_UNAVAILABLE", "server_nat_unavailable", "Server running without NAT (no internet sharing)", 3600,
     2},
    {19, "PORT_FORWARDING_INIT_FAILED", "port_forwarding_init_failed", "Port forwarding initialization failed", 1200,
     3},
    {24, "UPDATE_DOWNLOAD_FAILED", "update_download_failed", "Update download failed", 3600, 2},
    {25, "UNKNOWN_CRITICAL_ERROR", "unknown_critical_error", "Unknown critical error occurred", 1800, 2},
    {26, "UNKNOWN_ERROR_TYPE", "unknown_critical_error", "Unrecognized error type", 1800, 2},
    {-1, "UNKNOWN_ERROR_TYPE", "unknown_critical_error", "Unrecognized error type", 1800, 2},
    {1000, "UNKNOWN_ERROR_TYPE", "unknown_critical_error", "Unrecognized error type", 1800, 2},
};

TEST(CriticalErrorTypeTest, NamesDescriptionsAndThrottlesFollowTheTable) {
    for (const TypeRow& row : kRows) {
        SCOPED_TRACE(row.value);
        const auto type = static_cast<CriticalErrorType>(row.value);
        EXPECT_STREQ(getErrorTypeName(type), row.upperCaseName);
        EXPECT_EQ(getErrorTypeDescription(type), QString::fromLatin1(row.description));
        const ThrottleConfig throttle = getThrottleConfig(type);
        EXPECT_EQ(throttle.cooldownSeconds, row.cooldownSeconds);
        EXPECT_EQ(throttle.maxUploadsPerSession, row.perSession);
        EXPECT_STREQ(throttle.lowerCaseName, row.lowerCaseName);
    }
}

TEST(CriticalErrorTypeTest, EveryKnownTypeHasItsOwnNames) {
    // The count is fixed on purpose: a type added to the table must change it here and in the two
    // checks below.
    EXPECT_EQ(getThrottleConfigTable().size(), 26u);
    std::set<std::string> upperNames;
    std::set<std::string> lowerNames;
    for (const auto& [type, throttle] : getThrottleConfigTable()) {
        upperNames.insert(getErrorTypeName(type));
        lowerNames.insert(throttle.lowerCaseName);
        // This also catches a table entry whose name falls through to the fallback:
        // UNKNOWN_ERROR_TYPE in lower case is not unknown_critical_error.
        EXPECT_EQ(QString::fromLatin1(getErrorTypeName(type)).toLower(), QString::fromLatin1(throttle.lowerCaseName));
    }
    // A set drops duplicates, so a size below 26 means that two types share a name.
    EXPECT_EQ(upperNames.size(), 26u);
    EXPECT_EQ(lowerNames.size(), 26u);
}

}  // namespace
