#pragma once

#include <optional>
#include <string>
#include <string_view>

// Takes secrets out of text before it is logged: WireGuard private and preshared keys (Base64 or hex),
// web tokens, bearer tokens and JSON string fields named like tokens, passwords and secrets. Works on
// bytes (UTF-8 or Latin-1 alike, since every pattern is ASCII) without regular expressions, so that long
// or hostile input costs linear time and no deep recursion. Both programs' loggers use it.
class SecretRedaction {
public:
    static constexpr std::string_view kRedacted = "(redacted)";

    // The key names a WireGuard private or preshared key: "PrivateKey", "private_key", "preshared-key"...
    static bool isSecretKeyName(std::string_view key);
    // A JSON member whose value is a secret: a key name as above, or one naming a token, password,
    // secret or authorization.
    static bool isSecretMemberName(std::string_view name);

    // Lines of "key = value" text (UAPI or .conf) with the values of secret keys replaced; the number of
    // lines stays the same.
    static std::string redactKeyValueLines(std::string_view text);

    // The four text patterns, each applied to the result of the one before.
    static std::string redactSecretsInText(std::string_view text);
    // The same, but nothing when no pattern matched, so that a large clean text is never copied.
    static std::optional<std::string> redactedSecretsIn(std::string_view text);
};
