#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <optional>

namespace DevService {

// JWTs signed with HMAC-SHA256: Base64url parts without padding, so that the whole token is made of
// unreserved URL characters.
class WebToken {
public:
    explicit WebToken(QByteArray key);

    QByteArray sign(const QJsonObject& claims) const;
    // The claims of a token whose header says HS256 and whose signature matches; nothing otherwise.
    // Expiry and sessions are the caller's business.
    std::optional<QJsonObject> verify(const QByteArray& token) const;

private:
    QByteArray mac(const QByteArray& signingInput) const;

    QByteArray key_;
};

// Base64url without padding of random bytes: refresh tokens, codes, cookies.
QByteArray randomToken(int bytes);
// Lower-case hexadecimal SHA-256, for the secrets the service keeps only as hashes.
QString sha256Hex(const QByteArray& data);

}  // namespace DevService
