// Runs every redaction over arbitrary bytes: log lines, configuration text, JSON frames and support files
// all come from outside. Whatever the input, redaction must finish, keep key=value text line for line,
// and leave file content untouched unless it reports that it rewrote it.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Utils/LogRedaction.h"
#include "Utils/SecretRedaction.h"

namespace {

std::size_t lineBreaks(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += c == '\n' ? 1 : 0;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    SecretRedaction::redactSecretsInText(bytes);
    if (lineBreaks(SecretRedaction::redactKeyValueLines(bytes)) != lineBreaks(bytes)) std::abort();

    LogRedaction::redactJsonText(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));

    for (bool isConfFile : {false, true}) {
        QByteArray content(bytes.data(), static_cast<qsizetype>(bytes.size()));
        const int result = LogRedaction::redactFileContent(content, isConfFile);
        const bool unchanged = content == QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
        if (result == LogRedaction::kContentRedacted ? unchanged : !unchanged) std::abort();
        if (result < LogRedaction::kContentUnchanged || result > LogRedaction::kContentCannotBeRedacted) std::abort();
    }
    return 0;
}
