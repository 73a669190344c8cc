#pragma once

#include <string>
#include <string_view>

// SHA-256 as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);
// Empty when the file cannot be read.
std::string sha256HexOfFile(const std::string& path);
