#include "Utils/LogRedaction.h"

#include <optional>
#include <string_view>

#include "Utils/SecretRedaction.h"

namespace LogRedaction {
namespace {

constexpr qsizetype kMaskShownPrefixUnits = 3;
constexpr qsizetype kMaskShownSuffixUnits = 4;
constexpr qsizetype kMaskFullyBelowUnits = 9;

using Json = nlohmann::json;

const Json& redactedMarker() {
    static const Json marker = std::string(SecretRedaction::kRedacted);
    return marker;
}

// Values built by the program may hold invalid UTF-8; a log line must never throw over that.
std::string compactText(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

Json parseWithoutExceptions(const std::string& text) {
    return Json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
}

// Builds the redacted form without first copying the input, so that an input nested thousands of levels
// deep is never walked past the depth limit.
Json redactedCopy(const Json& value, int depth, bool& changed) {
    if (depth >= kMaximumJsonDepth) {
        if (value != redactedMarker()) changed = true;
        return redactedMarker();
    }
    if (value.is_object()) {
        Json result = Json::object();
        for (auto member = value.begin(); member != value.end(); ++member) {
            if (SecretRedaction::isSecretMemberName(member.key()) && !member.value().is_null()) {
                if (member.value() != redactedMarker()) changed = true;
                result[member.key()] = redactedMarker();
            } else {
                result[member.key()] = redactedCopy(member.value(), depth + 1, changed);
            }
        }
        return result;
    }
    if (value.is_array()) {
        Json result = Json::array();
        for (const Json& element : value) result.push_back(redactedCopy(element, depth + 1, changed));
        return result;
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        const Json embedded = parseWithoutExceptions(text);
        if (embedded.is_discarded()) {
            // A plain string may still carry a token or key, e.g. "Bearer ..." in a header copy.
            std::string redacted = SecretRedaction::redactSecretsInText(text);
            if (redacted == text) return value;
            changed = true;
            return redacted;
        }
        bool embeddedChanged = false;
        const Json redactedEmbedded = redactedCopy(embedded, depth + 1, embeddedChanged);
        if (!embeddedChanged) return value;
        changed = true;
        return compactText(redactedEmbedded);
    }
    return value;
}

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

bool isSecretKeyName(const std::string& key) { return SecretRedaction::isSecretKeyName(key); }

QString redactKeyValueLines(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    const std::string_view input(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    const std::string redacted = SecretRedaction::redactKeyValueLines(input);
    return redacted == input ? text : fromUtf8(redacted);
}

QString redactJsonFrame(const nlohmann::json& value) {
    bool changed = false;
    return fromUtf8(compactText(redactedCopy(value, 0, changed)));
}

QString redactJsonText(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    const Json parsed = parseWithoutExceptions(utf8.toStdString());
    if (parsed.is_discarded()) {
        return QStringLiteral("(frame omitted: not valid JSON, %1 bytes)").arg(utf8.size());
    }
    return redactJsonFrame(parsed);
}

void redactJsonValue(nlohmann::json& value, int depth) {
    bool changed = false;
    Json redacted = redactedCopy(value, depth, changed);
    if (changed) value = std::move(redacted);
}

QString maskValue(const QString& value) {
    if (value.isEmpty()) return QStringLiteral("(none)");
    if (value.size() >= kMaskFullyBelowUnits) {
        return value.left(kMaskShownPrefixUnits) + QStringLiteral("***") + value.right(kMaskShownSuffixUnits);
    }
    return QStringLiteral("***");
}

QString redactSecretsInText(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    const std::string_view input(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    const std::string redacted = SecretRedaction::redactSecretsInText(input);
    return redacted == input ? text : fromUtf8(redacted);
}

int redactFileContent(QByteArray& content, bool isConfFile) {
    // Every pattern is ASCII, so working on the raw bytes is working on their Latin-1 reading. A log file is
    // up to 10 MiB: it is scanned in place and copied only when something in it is replaced.
    const std::string_view input(content.constData(), static_cast<std::size_t>(content.size()));
    std::optional<std::string> redacted = SecretRedaction::redactedSecretsIn(input);
    if (isConfFile) redacted = SecretRedaction::redactKeyValueLines(redacted ? std::string_view(*redacted) : input);
    // A secret already reading "(redacted)" is replaced by the same text.
    if (redacted && *redacted == input) redacted.reset();

    if (input.find('\0') != std::string_view::npos) {
        std::string withoutZeros;
        withoutZeros.reserve(input.size());
        for (char c : input) {
            if (c != '\0') withoutZeros += c;
        }
        const std::optional<std::string> redactedWithoutZeros = SecretRedaction::redactedSecretsIn(withoutZeros);
        const bool secretVisible = redacted || (redactedWithoutZeros && *redactedWithoutZeros != withoutZeros);
        return secretVisible ? kContentCannotBeRedacted : kContentUnchanged;
    }
    if (!redacted) return kContentUnchanged;
    content = QByteArray(redacted->data(), static_cast<qsizetype>(redacted->size()));
    return kContentRedacted;
}

}  // namespace LogRedaction
