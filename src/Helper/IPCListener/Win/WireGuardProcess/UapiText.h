#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Small readers and writers of the WireGuard UAPI text the helper exchanges with its tunnel processes.

// A 32-byte key in hex.
inline constexpr std::size_t kUapiKeyHexCharacters = 64;
inline constexpr int kUapiMaxPort = 65535;

struct StunUapiReply {
    bool hasErrno = false;
    std::int64_t errnoValue = 0;
    // a.b.c.d:port; empty unless errno was 0 and the endpoint is a usable mapping (isUsableMappedEndpoint).
    std::string endpoint;
};

// 64 '0' characters: the hex form of an all-zero key, which removes a key in the UAPI.
std::string zeroKeyHex();
// private_key and preshared_key in any letter case and with any punctuation between the words.
bool isSecretUapiKey(const std::string& key);
// Replaces the values of secret keys by "(redacted)" and keeps every other byte and line as it was.
std::string redactUapiSecrets(const std::string& text);
// The number after the first "errno=", read up to the first non-digit.
std::optional<std::int64_t> parseUapiErrno(const std::string& reply);
StunUapiReply parseStunUapiReply(const std::string& reply);
// The interface's listen port from a "get=1" reply: 0 when absent, invalid, or only after the first peer.
int parseUapiListenPort(const std::string& getReply);
