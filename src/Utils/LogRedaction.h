#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <string>

// The program's redaction helpers: secrets leave text, key=value lines, JSON frames and support files as
// "(redacted)" before they are logged or packed. The text rules are shared with the helper.
namespace LogRedaction {

// Results of redactFileContent.
constexpr int kContentUnchanged = 0;
constexpr int kContentRedacted = 1;
constexpr int kContentCannotBeRedacted = 2;

// Values nested this deep, or deeper, are replaced whole.
constexpr int kMaximumJsonDepth = 13;

bool isSecretKeyName(const std::string& key);
QString redactKeyValueLines(const QString& text);
QString redactJsonFrame(const nlohmann::json& value);
QString redactJsonText(const QString& text);
void redactJsonValue(nlohmann::json& value, int depth);
QString maskValue(const QString& value);
QString redactSecretsInText(const QString& text);
int redactFileContent(QByteArray& content, bool isConfFile);

}  // namespace LogRedaction
