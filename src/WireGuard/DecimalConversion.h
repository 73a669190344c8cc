#pragma once

#include <cstdint>
#include <string>

// Decimal conversions with std::stoi / std::stoull semantics (leading blanks, sign, digits up to
// the first other character) whose errors carry texts a log reader can act on:
// std::invalid_argument "invalid stoi argument" / "invalid stoull argument" without digits,
// std::out_of_range "stoi argument out of range" / "stoull argument out of range" on overflow.
namespace ConfigTypes {

std::int32_t parseDecimalInt32(const std::string& text);
std::uint64_t parseDecimalUnsigned64(const std::string& text);

}  // namespace ConfigTypes
