#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Standard padded Base64 (44 characters for a 32-byte key); an empty buffer gives "".
std::string base64Encode(const std::uint8_t* bytes, std::size_t length);
