#include <gtest/gtest.h>

#include <string>

#include "SampleSecrets.h"
#include "Utils/SecretRedaction.h"

namespace {

struct TextCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(SecretRedactionTest, TextPatternsReplaceOnlyTheSecret) {
    const TextCase cases[] = {
        {"conf private key", "PrivateKey = " + SampleSecrets::kBase64Key, "PrivateKey = (redacted)"},
        {"uapi private key in hex", "private_key=" + SampleSecrets::kHexKey, "private_key=(redacted)"},
        {"preshared key with colon and quotes", "\"preshared_key\": \"" + SampleSecrets::kBase64Key + "\"",
         "\"preshared_key\": \"(redacted)\""},
        {"upper-case key name", "PRESHAREDKEY=" + SampleSecrets::kHexKey, "PRESHAREDKEY=(redacted)"},
        {"key of another length stays", "PrivateKey = abc=", "PrivateKey = abc="},
        {"base64 of 42 characters stays", "PrivateKey = " + SampleSecrets::kBase64Key.substr(1),
         "PrivateKey = " + SampleSecrets::kBase64Key.substr(1)},
        {"65 hex digits: the first 64 go", "private_key=" + SampleSecrets::kHexKey + "a", "private_key=(redacted)a"},
        {"public key stays", "PublicKey = " + SampleSecrets::kBase64Key, "PublicKey = " + SampleSecrets::kBase64Key},
        {"web token", "token " + SampleSecrets::kWebToken + " end", "token (redacted) end"},
        {"web token inside a word stays", "x" + SampleSecrets::kWebToken, "x" + SampleSecrets::kWebToken},
        {"upper-case EYJ stays", "EYJa.b.c", "EYJa.b.c"},
        {"two-part token stays", "eyJabc.def", "eyJabc.def"},
        {"bearer token", "Authorization: Bearer abc.DEF-123~+/==", "Authorization: Bearer (redacted)"},
        {"bearer in other case with tab", "bEaReR\tsecret123", "bEaReR\t(redacted)"},
        {"bearer without blank stays", "Bearerabc", "Bearerabc"},
        {"json token field", R"j({"accessToken":"abc","x":1})j", R"j({"accessToken":"(redacted)","x":1})j"},
        {"json password with blanks", R"j({"password" : "p4ss"})j", R"j({"password" : "(redacted)"})j"},
        {"json secret with escaped quote", R"j({"client-SECRET":"a\"b"})j", R"j({"client-SECRET":"(redacted)"})j"},
        {"json empty value stays", R"j({"token":""})j", R"j({"token":""})j"},
        {"json other field stays", R"j({"tokenType":"refresh"})j", R"j({"tokenType":"refresh"})j"},
        {"json unterminated value stays", R"j({"token":"abc)j", R"j({"token":"abc)j"},
        {"several secrets in one line",
         "PrivateKey=" + SampleSecrets::kBase64Key + " Bearer t " + SampleSecrets::kWebToken,
         "PrivateKey=(redacted) Bearer (redacted) (redacted)"},
        {"nothing to redact", "Interface utun0 up", "Interface utun0 up"},
        {"empty text", "", ""},
    };
    for (const TextCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(SecretRedaction::redactSecretsInText(testCase.input), testCase.expected);
    }
}

TEST(SecretRedactionTest, KeyNamesAreRecognisedWhateverTheirSpelling) {
    for (const char* secret : {"PrivateKey", "private_key", "preshared-key", "PRESHARED KEY", "peerPrivateKeyBase64"}) {
        SCOPED_TRACE(secret);
        EXPECT_TRUE(SecretRedaction::isSecretKeyName(secret));
    }
    for (const char* plain : {"PublicKey", "key", "private", "", "Endpoint"}) {
        SCOPED_TRACE(plain);
        EXPECT_FALSE(SecretRedaction::isSecretKeyName(plain));
    }
}

TEST(SecretRedactionTest, MemberNamesOfTokensPasswordsSecretsAndAuthorizationAreSecret) {
    for (const char* secret :
         {"token", "refresh_token", "sessionToken", "Password", "clientSecret", "Authorization", "private_key"}) {
        SCOPED_TRACE(secret);
        EXPECT_TRUE(SecretRedaction::isSecretMemberName(secret));
    }
    for (const char* plain : {"publicKey", "endpoint", "deviceId", "type"}) {
        SCOPED_TRACE(plain);
        EXPECT_FALSE(SecretRedaction::isSecretMemberName(plain));
    }
}

TEST(SecretRedactionTest, KeyValueLinesReplaceSecretValuesAndKeepTheLineCount) {
    const TextCase cases[] = {
        {"conf interface", "[Interface]\nPrivateKey = anything\nAddress = 10.8.0.2/32\n",
         "[Interface]\nPrivateKey = (redacted)\nAddress = 10.8.0.2/32\n"},
        {"uapi lines",
         "private_key=" + SampleSecrets::kHexKey + "\npublic_key=" + SampleSecrets::kHexKey +
             "\npreshared_key=" + SampleSecrets::kHexKey,
         "private_key=(redacted)\npublic_key=" + SampleSecrets::kHexKey + "\npreshared_key=(redacted)"},
        {"empty value is redacted too", "PrivateKey =", "PrivateKey =(redacted)"},
        {"carriage return belongs to the value", "PresharedKey = x\r\nMTU = 1420\r",
         "PresharedKey = (redacted)\nMTU = 1420\r"},
        {"line without equals stays", "PrivateKey", "PrivateKey"},
        {"equals alone stays", "=", "="},
        {"empty lines kept", "\n\n", "\n\n"},
    };
    for (const TextCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(SecretRedaction::redactKeyValueLines(testCase.input), testCase.expected);
    }
}

TEST(SecretRedactionTest, LongHostileTextIsHandledInLinearTime) {
    // A regular-expression engine that backtracks or recurses per character fails on text like this.
    std::string text = R"j({"token":")j";
    text.append(1 << 20, '\\');
    text += std::string(1 << 20, 'e') + "yJ" + std::string(1 << 16, '.');
    const std::string redacted = SecretRedaction::redactSecretsInText(text);
    EXPECT_EQ(redacted.size(), text.size());

    // Each "eyJ" starts a web token whose first part runs to the end of the text and is then not followed by a dot.
    std::string tokenHeads;
    while (tokenHeads.size() < (1 << 20)) tokenHeads += "eyJ-";
    EXPECT_EQ(SecretRedaction::redactSecretsInText(tokenHeads), tokenHeads);
    EXPECT_EQ(SecretRedaction::redactSecretsInText(tokenHeads + ".a.b"), "(redacted)");
}

}  // namespace
