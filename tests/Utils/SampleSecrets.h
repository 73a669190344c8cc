#pragma once

#include <QString>
#include <string>

// Secrets in the forms the logs, reports and uploads must never carry.
namespace SampleSecrets {

// A WireGuard key: 43 base64 characters and "=".
inline const std::string kBase64Key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
inline const std::string kHexKey = "c84a79e531fe955dc9b5ed78b638b7ce530dabe85ddab6142202418007df0669";
inline const std::string kWebToken =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

}  // namespace SampleSecrets

// The same secrets as the program's Qt code meets them.
namespace SampleSecretTexts {

inline const QString kBase64Key = QString::fromStdString(SampleSecrets::kBase64Key);
inline const QString kHexKey = QString::fromStdString(SampleSecrets::kHexKey);
inline const QString kWebToken = QString::fromStdString(SampleSecrets::kWebToken);
// A signed-in user's session token.
inline const QString kUserWebToken = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTEifQ.c2lnbmF0dXJlLXBhcnQ");

}  // namespace SampleSecretTexts
