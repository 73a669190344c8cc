#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The UDP health-check probe that a client sends to a server's tunnel address, port 7777, and that the
// helper's responder there sends back unchanged: "HEALTH_CHECK_", eight upper-case hexadecimal characters,
// "_", and the send time in epoch seconds with six decimals (millisecond resolution).
namespace HealthProbe {

constexpr const char* kPrefix = "HEALTH_CHECK_";
// What is read of an answer: the probe is well under this.
constexpr std::size_t kMaxAnswerBytes = 1023;

// randomPart: eight characters 0-9, A-F.
std::string make(const std::string& randomPart, std::int64_t epochMs);
// Eight characters drawn from the system's CSPRNG.
std::string randomPart();
// True when the datagram's text up to its first NUL byte (at most kMaxAnswerBytes) is the probe itself.
bool isEchoOf(const std::string& probe, const void* datagram, std::size_t size);

}  // namespace HealthProbe
