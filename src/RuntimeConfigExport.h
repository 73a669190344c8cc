#pragma once

#include <QString>
#include <chrono>
#include <optional>
#include <string>

#include "WireGuard/ConfigTypes.h"

// The plain-text picture of the running tunnel that goes into support logs. Private and preshared keys
// never appear in it; peers' public keys, endpoints and counters do.
namespace RuntimeConfigExport {

// A handshake this old or older is stale; younger ones count as active peers.
inline constexpr std::int64_t kStaleHandshakeSeconds = 300;

// tunnelId empty: the "no active tunnel" form; runtime empty: the "not cached" form.
QString format(const QString& operationMode, const std::string& tunnelId,
               const std::optional<ConfigTypes::TunnelConfig>& runtime, std::chrono::system_clock::time_point now);

}  // namespace RuntimeConfigExport
