#include "KeyPair.h"

#include <sodium.h>

#include <stdexcept>

namespace {

constexpr std::size_t kKeyBytes = 32;

}  // namespace

KeyPair generateKeyPair() {
    if (sodium_init() < 0) throw std::runtime_error("Failed to initialize libsodium.");
    KeyPair pair{std::vector<std::uint8_t>(kKeyBytes), std::vector<std::uint8_t>(kKeyBytes)};
    randombytes_buf(pair.privateKey.data(), pair.privateKey.size());
    if (crypto_scalarmult_base(pair.publicKey.data(), pair.privateKey.data()) != 0) {
        throw std::runtime_error("Failed to derive public key.");
    }
    return pair;
}

std::vector<std::uint8_t> decodeBase64(const std::string& text) {
    // Three bytes per four characters never exceed the text's own length.
    std::vector<std::uint8_t> bytes(text.size());
    std::size_t decodedLength = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &decodedLength, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        throw std::runtime_error("Failed to decode Base64 string.");
    }
    bytes.resize(decodedLength);
    return bytes;
}

std::vector<std::uint8_t> decodeKey(const std::string& text) {
    std::vector<std::uint8_t> key = decodeBase64(text);
    // A key of another length makes the helper refuse every configuration that holds it.
    if (key.size() != kKeyBytes) throw std::runtime_error("Not a 32-byte key.");
    return key;
}
