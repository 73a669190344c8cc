/*
 * Checks base64Encode against known texts, then against decodeBase64 with generated keys.
 */
#include <gtest/gtest.h>

#include <vector>

#include "KeyPair.h"
#include "Signalling/Base64Encode.h"

namespace {

TEST(Base64EncodeTest, EncodesWithStandardAlphabetAndPadding) {
    const std::uint8_t bytes[] = {0xFB, 0xFF, 'A', 'B'};
    EXPECT_EQ(base64Encode(bytes, 0), "");
    // FB FF splits into the six-bit values 62, 63 and 60, which covers both "+" and "/".
    EXPECT_EQ(base64Encode(bytes, 2), "+/8=");
    EXPECT_EQ(base64Encode(bytes + 2, 1), "QQ==");
    EXPECT_EQ(base64Encode(bytes + 2, 2), "QUI=");
}

TEST(Base64EncodeTest, KeysRoundTripThroughDecode) {
    for (int i = 0; i < 20; ++i) {
        auto key = generateKeyPair().privateKey;
        std::string text = base64Encode(key.data(), key.size());
        // 32 bytes are ten groups of three plus two bytes: 44 characters, one "=".
        ASSERT_EQ(text.size(), 44u);
        EXPECT_EQ(text.back(), '=');
        EXPECT_EQ(decodeBase64(text), key);
    }
}

}  // namespace
