/*
 * Checks generateKeyPair and decodeBase64 against independent evidence: libsodium recomputes the
 * public key, and Base64 results are compared with known bytes, lengths and refusals.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <stdexcept>

#include "KeyPair.h"

namespace {

TEST(KeyPairTest, GeneratedPairsAreFreshAndConsistent) {
    KeyPair first = generateKeyPair();
    KeyPair second = generateKeyPair();
    ASSERT_EQ(first.privateKey.size(), 32u);
    ASSERT_EQ(first.publicKey.size(), 32u);
    EXPECT_NE(first.privateKey, second.privateKey);
    std::vector<std::uint8_t> derived(32);
    // Multiplies the Curve25519 base point by the private key; a public key that does not belong
    // to this private key would differ.
    ASSERT_EQ(crypto_scalarmult_base(derived.data(), first.privateKey.data()), 0);
    EXPECT_EQ(derived, first.publicKey);
}

TEST(KeyPairTest, DecodeBase64ReturnsTheDecodedLength) {
    EXPECT_EQ(decodeBase64(""), std::vector<std::uint8_t>());
    EXPECT_EQ(decodeBase64("QQ=="), std::vector<std::uint8_t>({'A'}));
    EXPECT_EQ(decodeBase64("QUJD"), std::vector<std::uint8_t>({'A', 'B', 'C'}));
    // 43 letters plus one pad make 44 characters, 11 groups of four: 33 bytes less 1 for the pad
    // gives 32.
    EXPECT_EQ(decodeBase64(std::string(44 - 1, 'A') + "=").size(), 32u);
}

TEST(KeyPairTest, DecodeBase64RefusesAnythingButPaddedStandardBase64) {
    const char* bad[] = {"QQ", "QU I=", "QUI=\n", "-_8=", "QQ==QQ", "Q", "QUJD====", "é"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        try {
            decodeBase64(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Failed to decode Base64 string.");
        }
    }
}

}  // namespace
