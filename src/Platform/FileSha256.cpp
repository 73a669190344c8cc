/*
 * Computes SHA-256 with libsodium, over bytes in memory or over a file read in chunks, so that a
 * large file is never held whole.
 */
#include "Platform/FileSha256.h"

#include <sodium.h>

#include <array>
#include <fstream>

namespace {

constexpr std::size_t kChunkBytes = 65536;

// Finalising ends the state: nothing can be added to it afterwards. The text buffer has two digits
// a byte plus the NUL that sodium_bin2hex writes.
std::string hexOf(crypto_hash_sha256_state& state) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    return hex.data();
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hexOf(state);
}

std::string sha256HexOfFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::array<char, kChunkBytes> chunk{};
    // The last, short read fails but still delivers bytes, hence the gcount test: 70000 bytes come
    // as 65536 and then 4464.
    while (file.read(chunk.data(), chunk.size()) || file.gcount() > 0) {
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()),
                                  static_cast<unsigned long long>(file.gcount()));
    }
    if (file.bad()) return {};
    return hexOf(state);
}
