/*
 * Encodes raw bytes as padded Base64 through libsodium.
 */
#include "Signalling/Base64Encode.h"

#include <sodium.h>

std::string base64Encode(const std::uint8_t* bytes, std::size_t length) {
    if (length == 0) return {};
    // For 32 bytes this reserves 45: 44 characters and the zero.
    std::string text(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
    // The encoder's length counts its terminating zero.
    text.resize(text.size() - 1);
    return text;
}
