/*
 * Supplies the parts of the configuration records that need no parsing: defaults for a new tunnel,
 * conversion of raw key bytes to and from text, and key derivation. The key getters of the records
 * all pass through bytesToBase64 or bytesToHex, so both text forms of a key come from one place.
 */
#include "WireGuard/ConfigTypes.h"

#include <sodium.h>

#include <QSettings>
#include <cstdlib>
#include <stdexcept>

#include "KeyPair.h"
#include "Signalling/Base64Encode.h"
#include "Utils/StringUtils.h"

namespace ConfigTypes {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::int32_t kDefaultListenPort = 33535;
constexpr const char* kListenPortSettingsKey = "WireGuard/ListenPort";
constexpr const char* kHexDigits = "0123456789abcdef";

}  // namespace

// updatedAt copies createdAt, so both are equal in a new record. This relies on createdAt being
// declared first in the struct, as members are initialised in declaration order.
TunnelConfig::TunnelConfig()
    : id(StringUtils::generateUuid()), createdAt(std::chrono::system_clock::now()), updatedAt(createdAt) {}

void TunnelConfig::setDefaultDns() { interface.dns = {"1.1.1.1", "1.0.0.1"}; }

std::string InterfaceConfig::getPrivateKeyBase64() const { return bytesToBase64(privateKey); }

std::string InterfaceConfig::getPrivateKeyHex() const { return bytesToHex(privateKey); }

std::string PeerConfig::getPublicKeyBase64() const { return bytesToBase64(publicKey); }

std::string PeerConfig::getPublicKeyHex() const { return bytesToHex(publicKey); }

std::optional<std::string> PeerConfig::getPresharedKeyHex() const {
    if (!presharedKey) return std::nullopt;
    return bytesToHex(*presharedKey);
}

KeyBytes derivePublicKey(const KeyBytes& privateKey) {
    // libsodium reads exactly 32 bytes from the pointer it is given.
    if (privateKey.size() != kKeyBytes) {
        throw std::runtime_error("Cannot derive public key: private key has " + std::to_string(privateKey.size()) +
                                 " bytes, expected 32.");
    }
    KeyBytes publicKey(kKeyBytes, 0);
    if (crypto_scalarmult_base(publicKey.data(), privateKey.data()) != 0) {
        throw std::runtime_error("Failed to derive public key.");
    }
    return publicKey;
}

KeyBytes hexToBytes(const std::string& text) {
    KeyBytes bytes;
    bytes.reserve((text.size() + 1) / 2);
    // Takes two digits at a time; an odd last digit stands alone as a low value, so "abc" gives
    // 0xab, 0x0c. The zero at the end of piece stops strtol after the pair.
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char piece[3] = {text[i], i + 1 < text.size() ? text[i + 1] : '\0', '\0'};
        bytes.push_back(static_cast<std::uint8_t>(std::strtol(piece, nullptr, 16) & 0xFF));
    }
    return bytes;
}

std::string bytesToHex(const KeyBytes& bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // High half first: 0xaf gives "a" from 0xaf >> 4 = 10, then "f" from 0xaf & 0x0f = 15.
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 0x0F];
    }
    return text;
}

std::string bytesToBase64(const KeyBytes& bytes) { return base64Encode(bytes.data(), bytes.size()); }

KeyBytes generatePrivateKey() { return generateKeyPair().privateKey; }

// The default applies only when the setting is absent; a stored value that is not a number gives
// 0.
std::int32_t getConfiguredListenPort() { return QSettings().value(kListenPortSettingsKey, kDefaultListenPort).toInt(); }

std::string defaultServerAddress() { return "10.7.0.1/24"; }

}  // namespace ConfigTypes
