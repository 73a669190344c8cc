/*
 * Tests the removal of secrets from what is logged: free text, key and value lines, JSON frames
 * and whole files. For free text, regular expressions kept here serve as the reference, and the
 * scanner must agree with them on thousands of generated texts. For JSON and files, tables pair an
 * input with the exact expected output, which also shows what must stay as it was. Further tests
 * deal with input that is nested very deeply, is not JSON or is not valid UTF-8.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "SampleSecrets.h"
#include "Utils/LogRedaction.h"

namespace {

using Json = nlohmann::json;

// Wraps a value in the given number of arrays: depth 2 around "v" gives [["v"]]. It works from the
// inside out in a loop, so even 200000 levels need no recursion to build.
Json nestedArrays(int depth, Json innermost) {
    Json value = std::move(innermost);
    for (int level = 0; level < depth; ++level) value = Json::array({std::move(value)});
    return value;
}

TEST(LogRedactionTest, FreeTextKeepsNonAsciiTextAroundSecrets) {
    // The letters and the dash outside ASCII stand on both sides of the token, so a scanner that
    // mixed up byte and character positions would cut in the wrong place.
    EXPECT_EQ(LogRedaction::redactSecretsInText(QStringLiteral("Grüße Bearer abc.def – ok")),
              QStringLiteral("Grüße Bearer (redacted) – ok"));
    EXPECT_EQ(LogRedaction::redactSecretsInText(QStringLiteral("PrivateKey = ") + SampleSecretTexts::kBase64Key),
              QStringLiteral("PrivateKey = (redacted)"));
}

// The free-text rules as regular expressions: the scanner must give exactly what a replace-all of each, in this
// order, gives.
QString redactedByRegularExpressions(QString text) {
    // A value counts as a key by its length: 43 base64 characters and a "=", or 64 hex digits. A
    // value such as "short" passes this rule. The group keeps name, separator and opening quote in
    // the text.
    static const QRegularExpression keyPattern(
        QStringLiteral(R"re(((?:private|preshared)_?key["']?\s*[:=]\s*["']?)(?:[A-Za-z0-9+/]{43}=|[0-9A-Fa-f]{64}))re"),
        QRegularExpression::CaseInsensitiveOption);
    // Three parts joined by dots, none empty, and the first starting with eyJ at a word boundary.
    // This is the one rule that minds upper and lower case.
    static const QRegularExpression webTokenPattern(
        QStringLiteral(R"re(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)re"));
    static const QRegularExpression bearerPattern(QStringLiteral(R"re((\bBearer\s+)[A-Za-z0-9._~+/-]+=*)re"),
                                                  QRegularExpression::CaseInsensitiveOption);
    // The field name may have a prefix, as in "refresh_token", but must end in one of the three
    // words. A backslash is taken together with the character after it, so an escaped quote does
    // not end the value. An empty value does not match.
    static const QRegularExpression jsonFieldPattern(
        QStringLiteral(R"re(("[A-Za-z0-9_-]*(?:token|password|secret)"\s*:\s*")(?:[^"\\]|\\.)+("))re"),
        QRegularExpression::CaseInsensitiveOption);
    // Each rule sees the text the one before it left. After "Bearer eyJa.b.c" has become "Bearer
    // (redacted)", the Bearer rule finds a parenthesis, which its token may not contain, and
    // changes nothing.
    text.replace(keyPattern, QStringLiteral("\\1(redacted)"));
    text.replace(webTokenPattern, QStringLiteral("(redacted)"));
    text.replace(bearerPattern, QStringLiteral("\\1(redacted)"));
    text.replace(jsonFieldPattern, QStringLiteral("\\1(redacted)\\2"));
    return text;
}

// Texts made of pieces of the patterns, so that near misses, overlaps and long runs come up often.
std::vector<QString> textsFromPatternPieces() {
    // The long runs lie on both sides of the key lengths: 42 and 43 for base64, 63 and 64 for hex.
    // Joined to a neighbour, a run that is one short can become long enough, for instance 42
    // letters followed by the piece "a".
    const std::vector<QString> pieces = {
        QStringLiteral("eyJ"),
        QStringLiteral("eyJa."),
        QStringLiteral("-"),
        QStringLiteral("."),
        QStringLiteral("a"),
        QStringLiteral("private_key="),
        QStringLiteral("PresharedKey = '"),
        QStringLiteral("privateKEY\" :\""),
        QStringLiteral("private"),
        QStringLiteral("_"),
        QStringLiteral("key"),
        QStringLiteral("\""),
        QStringLiteral("'"),
        QStringLiteral(":"),
        QStringLiteral("="),
        QStringLiteral(" "),
        QStringLiteral("\t"),
        QStringLiteral("\n"),
        QStringLiteral("\r"),
        QStringLiteral("\\"),
        QStringLiteral("Bearer "),
        QStringLiteral("bEARER\t"),
        QStringLiteral("\"token\":\""),
        QStringLiteral("\"x-Password\" : \""),
        QStringLiteral("\"secret\""),
        QStringLiteral("/+~"),
        QString(42, QLatin1Char('A')),
        QString(43, QLatin1Char('b')),
        QString(63, QLatin1Char('f')),
        QString(64, QLatin1Char('0')),
        QStringLiteral("=="),
    };
    // A fixed seed makes the generator repeat its numbers, so a text that fails can be met again
    // in the next run.
    std::mt19937 random(20261212);
    std::uniform_int_distribution<std::size_t> pieceIndex(0, pieces.size() - 1);
    std::uniform_int_distribution<int> pieceCount(1, 12);
    std::vector<QString> texts;
    for (int i = 0; i < 30000; ++i) {
        QString text;
        for (int count = pieceCount(random); count > 0; --count) text += pieces[pieceIndex(random)];
        texts.push_back(text);
    }
    return texts;
}

TEST(LogRedactionTest, FreeTextRedactionGivesWhatTheRegularExpressionsGive) {
    std::vector<QString> texts = textsFromPatternPieces();
    for (const char* unit :
         {"eyJ-", "eyJa.", "eyJa.b-", "private_key=", "Bearer ", "\"token\":\"\\\"", "\"a_token\" :"}) {
        QString hostile;
        // Repeating a unit 300 times gives long runs in which a match seems to begin again and
        // again, and many of which never complete one.
        for (int i = 0; i < 300; ++i) hostile += QString::fromLatin1(unit);
        texts.push_back(hostile);
        // The prefix supplies the first part and dot of a web token, so the long run is tried as
        // its second part.
        texts.push_back(QStringLiteral("eyJa.") + hostile);
    }
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        // Stops at the first difference; one fault in the scanner could otherwise report thousands
        // of texts.
        ASSERT_EQ(LogRedaction::redactSecretsInText(text), redactedByRegularExpressions(text));
    }
}

TEST(LogRedactionTest, KeyValueLinesOfAConfFileLoseTheirSecrets) {
    const QString conf = QStringLiteral("[Interface]\nPrivateKey = ") + SampleSecretTexts::kBase64Key +
                         QStringLiteral("\nListenPort = 33535\n\n[Peer]\nPublicKey = ") +
                         SampleSecretTexts::kBase64Key + QStringLiteral("\nPresharedKey = ") +
                         SampleSecretTexts::kBase64Key + QStringLiteral("\n");
    // The public key has the same value as the two secret ones and stays, so the name on the line
    // decides here and not the look of the value.
    const QString redacted = LogRedaction::redactKeyValueLines(conf);
    EXPECT_EQ(redacted,
              QStringLiteral("[Interface]\nPrivateKey = (redacted)\nListenPort = 33535\n\n[Peer]\nPublicKey = ") +
                  SampleSecretTexts::kBase64Key + QStringLiteral("\nPresharedKey = (redacted)\n"));
    // The underscore makes no difference: the name counts as secret with it here and without it in
    // the lines above.
    EXPECT_TRUE(LogRedaction::isSecretKeyName("Preshared_Key"));
    EXPECT_FALSE(LogRedaction::isSecretKeyName("PublicKey"));
}

struct JsonCase {
    const char* name;
    Json input;
    // Members stand in alphabetical order, because the JSON library sorts the keys of an object:
    // an input of "type" and "token" comes out with "token" first.
    std::string expected;
};

TEST(LogRedactionTest, JsonFramesLoseSecretMembersAndEmbeddedTokens) {
    const std::string token = SampleSecretTexts::kWebToken.toStdString();
    // A secret member is replaced whatever its type, number or object, except null, which stays. A
    // string that is itself JSON is opened: with a secret inside it is written anew, without one
    // it keeps even its spacing. Depth counts for harmless values too: "v" inside 12 arrays is
    // kept and inside 13 is replaced.
    const JsonCase cases[] = {
        {"private key member",
         {{"privateKey", "abc"}, {"publicKey", "pub"}},
         R"j({"privateKey":"(redacted)","publicKey":"pub"})j"},
        {"null secret stays null", {{"private_key", nullptr}}, R"j({"private_key":null})j"},
        {"number and object secrets",
         {{"presharedKey", 5}, {"PrivateKey", {{"a", 1}}}},
         R"j({"PrivateKey":"(redacted)","presharedKey":"(redacted)"})j"},
        {"session token member",
         {{"type", "auth"}, {"token", "opaque-session-value"}},
         R"j({"token":"(redacted)","type":"auth"})j"},
        {"authorization and password members",
         {{"Authorization", "Basic dXNlcjpwdw=="}, {"password", "pw"}},
         R"j({"Authorization":"(redacted)","password":"(redacted)"})j"},
        {"token inside a plain string value",
         {{"note", "use Bearer abc123 now"}, {"jwt", token}},
         R"j({"jwt":"(redacted)","note":"use Bearer (redacted) now"})j"},
        {"json text holding a secret",
         {{"payload", R"j({"refresh_token":"r","id":7})j"}},
         R"j({"payload":"{\"id\":7,\"refresh_token\":\"(redacted)\"}"})j"},
        {"json text without secrets is kept byte for byte",
         {{"payload", R"j({ "id" : 7 })j"}},
         R"j({"payload":"{ \"id\" : 7 }"})j"},
        {"array elements", Json::array({{{"secret", "s"}}, "ok"}), R"j([{"secret":"(redacted)"},"ok"])j"},
        {"depth 12 is kept", nestedArrays(12, "v"), std::string(12, '[') + "\"v\"" + std::string(12, ']')},
        {"depth 13 is replaced", nestedArrays(13, "v"), std::string(13, '[') + "\"(redacted)\"" + std::string(13, ']')},
        {"non-ASCII text kept as UTF-8", {{"name", "Zoë"}}, R"j({"name":"Zoë"})j"},
    };
    for (const JsonCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(LogRedaction::redactJsonFrame(testCase.input).toStdString(), testCase.expected);
    }
}

TEST(LogRedactionTest, DeeplyNestedFramesAreCutWithoutWalkingThemWhole) {
    const Json deep = nestedArrays(200000, {{"token", "t"}});
    const QString redacted = LogRedaction::redactJsonFrame(deep);
    // The result is the same as for 13 levels: what lies deeper is replaced as one piece, so the
    // token at the bottom is never reached.
    EXPECT_EQ(redacted,
              QString(13, QLatin1Char('[')) + QStringLiteral("\"(redacted)\"") + QString(13, QLatin1Char(']')));

    // The same limit has to hold when the nesting arrives as text and must first be parsed.
    const std::string text = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(LogRedaction::redactJsonText(QString::fromStdString(text)).contains(QStringLiteral("(redacted)")));
}

TEST(LogRedactionTest, JsonTextThatIsNotJsonIsOmittedWithItsSize) {
    // The size is in UTF-8 bytes, not characters: ten ASCII characters and two bytes for the last
    // letter make 12.
    EXPECT_EQ(LogRedaction::redactJsonText(QStringLiteral("{\"token\": ä")),
              QStringLiteral("(frame omitted: not valid JSON, 12 bytes)"));
    // Valid text comes back in compact form, so the blanks after colons and comma are gone.
    EXPECT_EQ(LogRedaction::redactJsonText(QStringLiteral(R"j({"a": 1, "secret": "x"})j")),
              QStringLiteral(R"j({"a":1,"secret":"(redacted)"})j"));
}

TEST(LogRedactionTest, JsonValueIsRedactedInPlaceFromTheGivenDepth) {
    Json value = {{"outer", {{"token", "t"}}}};
    LogRedaction::redactJsonValue(value, 0);
    EXPECT_EQ(value.dump(), R"j({"outer":{"token":"(redacted)"}})j");

    Json atLimit = {{"id", 1}};
    // Started at the limit, the function replaces the whole value, although this object holds
    // nothing secret.
    LogRedaction::redactJsonValue(atLimit, LogRedaction::kMaximumJsonDepth);
    EXPECT_EQ(atLimit, Json("(redacted)"));
}

TEST(LogRedactionTest, InvalidUtf8InAProgramBuiltValueDoesNotThrow) {
    // The byte 0xff cannot occur in UTF-8, and the JSON library's dump throws on such a string by
    // default. Logging a frame must not fail for that.
    const Json value = {{"name", std::string("bad \xff byte")}};
    EXPECT_NO_THROW(LogRedaction::redactJsonFrame(value));
}

TEST(LogRedactionTest, MaskValueShowsOnlyTheEndsOfLongValues) {
    EXPECT_EQ(LogRedaction::maskValue(QString()), QStringLiteral("(none)"));
    // Eight characters are still hidden completely. From nine on, the first three and the last
    // four are shown, so "123456789" becomes "123***6789".
    EXPECT_EQ(LogRedaction::maskValue(QStringLiteral("12345678")), QStringLiteral("***"));
    EXPECT_EQ(LogRedaction::maskValue(QStringLiteral("123456789")), QStringLiteral("123***6789"));
    EXPECT_EQ(LogRedaction::maskValue(SampleSecretTexts::kBase64Key), QStringLiteral("yAn***Bmk="));
}

struct FileCase {
    const char* name;
    QByteArray content;
    bool isConfFile;
    // One of the kContent results: unchanged, redacted, or cannot be redacted.
    int expectedResult;
    QByteArray expectedContent;
};

// Puts a zero byte after every character, so "key" becomes six bytes. This is right for ASCII
// input only, and no byte order mark is written.
QByteArray utf16Le(const QByteArray& ascii) {
    QByteArray wide;
    for (char c : ascii) wide.append(c).append('\0');
    return wide;
}

TEST(LogRedactionTest, FileContentIsRedactedOrRefusedWhenBinary) {
    const QByteArray hexKey = SampleSecretTexts::kHexKey.toLatin1();
    // The byte 0xe9 followed by a blank is not valid UTF-8. It must come through as it is, so the
    // content may not be decoded as UTF-8 and written back.
    const QByteArray latin1 = QByteArray("caf\xe9 Bearer tok\n");
    // The conf flag decides on short values: "PrivateKey = short" is redacted in a conf file and
    // kept elsewhere. Binary content is never edited; with a secret in it, it is refused and stays
    // as it was, so a caller has to look at the result. The explicit sizes 6 and 13 are needed
    // because those literals begin with a zero byte, where a length taken from the text would end.
    const FileCase cases[] = {
        {"plain log without secrets", "INFO started\n", false, LogRedaction::kContentUnchanged, "INFO started\n"},
        {"log with a token keeps every other byte", latin1, false, LogRedaction::kContentRedacted,
         QByteArray("caf\xe9 Bearer (redacted)\n")},
        {"conf file with a short key value", "[Interface]\nPrivateKey = short\n", true, LogRedaction::kContentRedacted,
         "[Interface]\nPrivateKey = (redacted)\n"},
        {"same text not as conf", "[Interface]\nPrivateKey = short\n", false, LogRedaction::kContentUnchanged,
         "[Interface]\nPrivateKey = short\n"},
        {"binary without secrets", QByteArray("\x00\x01PK\x03\x04", 6), false, LogRedaction::kContentUnchanged,
         QByteArray("\x00\x01PK\x03\x04", 6)},
        {"binary with a visible secret", QByteArray("\x00private_key=", 13) + hexKey, false,
         LogRedaction::kContentCannotBeRedacted, QByteArray("\x00private_key=", 13) + hexKey},
        {"UTF-16 text hides a secret between zero bytes", utf16Le("private_key=" + hexKey), false,
         LogRedaction::kContentCannotBeRedacted, utf16Le("private_key=" + hexKey)},
    };
    for (const FileCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The function edits its argument in place, so it gets a copy and the table stays as
        // written.
        QByteArray content = testCase.content;
        EXPECT_EQ(LogRedaction::redactFileContent(content, testCase.isConfFile), testCase.expectedResult);
        EXPECT_EQ(content, testCase.expectedContent);
    }
}

}  // namespace
