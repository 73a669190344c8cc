#pragma once

#include <cstdint>
#include <string>
#include <vector>

// An X25519 key pair for WireGuard, 32 raw bytes each.
struct KeyPair {
    std::vector<std::uint8_t> privateKey;
    std::vector<std::uint8_t> publicKey;
};

// Throws std::runtime_error when libsodium cannot be initialised or the derivation fails.
KeyPair generateKeyPair();

// Standard Base64 with "=" padding, nothing skipped; throws std::runtime_error
// "Failed to decode Base64 string." for anything else. The length is not checked against a key size.
std::vector<std::uint8_t> decodeBase64(const std::string& text);

// A WireGuard key as peers and the service send it: decodeBase64, and std::runtime_error
// "Not a 32-byte key." for any other length.
std::vector<std::uint8_t> decodeKey(const std::string& text);
