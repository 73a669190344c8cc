/*
 * Covers the helpers that read and clean UAPI text: hiding key values before text is shown, and
 * pulling errno, a STUN endpoint and the listen port out of replies. The parsers are given broken
 * input as well as good, and each has its own way to say "nothing usable": no value for errno, an
 * empty endpoint, or port 0.
 */
#include <gtest/gtest.h>

#include "Helper/IPCListener/Win/WireGuardProcess/UapiText.h"

namespace {

// Case and the separator do not matter, but the whole name must match, so "private" alone is no
// secret key.
TEST(UapiTextTest, SecretKeysInAnySpelling) {
    EXPECT_TRUE(isSecretUapiKey("private_key"));
    EXPECT_TRUE(isSecretUapiKey("Preshared-Key"));
    EXPECT_TRUE(isSecretUapiKey("PRIVATEKEY"));
    EXPECT_FALSE(isSecretUapiKey("public_key"));
    EXPECT_FALSE(isSecretUapiKey("private"));
}

TEST(UapiTextTest, RedactionKeepsLinesAndOnlyHidesKeyValues) {
    EXPECT_EQ(redactUapiSecrets("private_key=abcd\nlisten_port=51820\n"),
              "private_key=(redacted)\nlisten_port=51820\n");
    // The carriage return counts as part of the hidden value and vanishes with it, while the line
    // feed and the empty last line stay.
    EXPECT_EQ(redactUapiSecrets("SET_CONFIGURATION utun0\npublic_key=ab\npreshared_key=cd\r\n\n"),
              "SET_CONFIGURATION utun0\npublic_key=ab\npreshared_key=(redacted)\n\n");
    EXPECT_EQ(redactUapiSecrets("no key here"), "no key here");
    EXPECT_EQ(redactUapiSecrets(""), "");
}

TEST(UapiTextTest, ErrnoIsReadFromItsFirstOccurrence) {
    EXPECT_EQ(parseUapiErrno("errno=0\n\n"), 0);
    EXPECT_EQ(parseUapiErrno("listen_port=1\nerrno=-22\n"), -22);
    // Reading stops at the first character that is no digit, so 12 is kept from "12abc". Without a
    // digit, or with a number too large to hold, there is no value at all, which callers must tell
    // apart from errno 0.
    EXPECT_EQ(parseUapiErrno("errno=12abc"), 12);
    EXPECT_EQ(parseUapiErrno("errno=+5"), 5);
    EXPECT_FALSE(parseUapiErrno("errno="));
    EXPECT_FALSE(parseUapiErrno("errno=-"));
    EXPECT_FALSE(parseUapiErrno("errno=99999999999999999999"));
    EXPECT_FALSE(parseUapiErrno("listen_port=1\n"));
}

TEST(UapiTextTest, StunReplies) {
    struct Case {
        std::string reply;
        bool hasErrno;
        std::int64_t errnoValue;
        std::string endpoint;
    };
    // An endpoint is handed out only when errno is present and 0 and the address and port are
    // usable; port 0 or an address of three parts leaves it empty although errno reads 0. An
    // errnoValue of 0 therefore means success only together with hasErrno.
    const Case cases[] = {
        {"endpoint=1.2.3.4:5\nerrno=0\n\n", true, 0, "1.2.3.4:5"},
        {"endpoint=1.2.3.4:5\r\nerrno=0\r\n", true, 0, "1.2.3.4:5"},
        {"endpoint=1.2.3.4:5\nerrno=1\n", true, 1, ""},
        {"endpoint=1.2.3.4:5\nerrno=x\n", false, 0, ""},
        {"endpoint=1.2.3.4:0\nerrno=0\n", true, 0, ""},
        {"endpoint=1.2.3:5\nerrno=0\n", true, 0, ""},
        {"endpoint=1.2.3.4:5\n", false, 0, ""},
        {"errno=-110\n\n", true, -110, ""},
        // What a hostile STUN server may claim: no peer can reach a tunnel there.
        {"endpoint=255.255.255.255:65535\nerrno=0\n\n", true, 0, ""},
        {"endpoint=0.0.0.0:1\nerrno=0\n\n", true, 0, ""},
        {"endpoint=224.0.0.1:4000\nerrno=0\n\n", true, 0, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.reply);
        const StunUapiReply reply = parseStunUapiReply(testCase.reply);
        EXPECT_EQ(reply.hasErrno, testCase.hasErrno);
        EXPECT_EQ(reply.errnoValue, testCase.errnoValue);
        EXPECT_EQ(reply.endpoint, testCase.endpoint);
    }
}

TEST(UapiTextTest, ListenPortOfTheInterfaceOnly) {
    EXPECT_EQ(parseUapiListenPort("private_key=aa\nlisten_port=51820\npublic_key=bb\n"), 51820);
    EXPECT_EQ(parseUapiListenPort("listen_port= 51820\r\n"), 51820);
    EXPECT_EQ(parseUapiListenPort("listen_port=0\n"), 0);
    EXPECT_EQ(parseUapiListenPort("listen_port=70000\n"), 0);
    EXPECT_EQ(parseUapiListenPort("listen_port=51820x\n"), 0);
    EXPECT_EQ(parseUapiListenPort("listen_port=\n"), 0);
    // The search ends at the first public_key line, because what follows belongs to a peer. The
    // result 0 covers a missing, malformed or too large port as well as a real 0.
    EXPECT_EQ(parseUapiListenPort("public_key=bb\nlisten_port=51820\n"), 0);
    EXPECT_EQ(parseUapiListenPort(""), 0);
}

TEST(UapiTextTest, ZeroKeyIsSixtyFourZeros) { EXPECT_EQ(zeroKeyHex(), std::string(64, '0')); }

}  // namespace
