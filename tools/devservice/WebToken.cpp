#include "WebToken.h"

#include <sodium.h>

#include <QJsonDocument>
#include <QList>

namespace DevService {
namespace {

constexpr auto kBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
constexpr qsizetype kMaxTokenBytes = 8192;

std::optional<QByteArray> decodeBase64Url(const QByteArray& text) {
    auto result =
        QByteArray::fromBase64Encoding(text, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return std::nullopt;
    return *result;
}

}  // namespace

WebToken::WebToken(QByteArray key) : key_(std::move(key)) {}

QByteArray WebToken::mac(const QByteArray& signingInput) const {
    QByteArray digest(crypto_auth_hmacsha256_BYTES, '\0');
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key_.constData()), key_.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(signingInput.constData()),
                                  signingInput.size());
    crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

QByteArray WebToken::sign(const QJsonObject& claims) const {
    const QJsonObject header{{"alg", "HS256"}, {"typ", "JWT"}};
    const QByteArray signingInput = QJsonDocument(header).toJson(QJsonDocument::Compact).toBase64(kBase64Url) + '.' +
                                    QJsonDocument(claims).toJson(QJsonDocument::Compact).toBase64(kBase64Url);
    return signingInput + '.' + mac(signingInput).toBase64(kBase64Url);
}

std::optional<QJsonObject> WebToken::verify(const QByteArray& token) const {
    if (token.isEmpty() || token.size() > kMaxTokenBytes) return std::nullopt;
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3) return std::nullopt;
    const auto signature = decodeBase64Url(parts[2]);
    if (!signature || signature->size() != crypto_auth_hmacsha256_BYTES) return std::nullopt;
    const QByteArray expected = mac(parts[0] + '.' + parts[1]);
    if (sodium_memcmp(expected.constData(), signature->constData(), expected.size()) != 0) return std::nullopt;

    const auto header = decodeBase64Url(parts[0]);
    const auto payload = decodeBase64Url(parts[1]);
    if (!header || !payload) return std::nullopt;
    const QJsonDocument headerDocument = QJsonDocument::fromJson(*header);
    if (!headerDocument.isObject() || headerDocument.object().value("alg").toString() != QLatin1String("HS256")) {
        return std::nullopt;
    }
    const QJsonDocument claims = QJsonDocument::fromJson(*payload);
    if (!claims.isObject()) return std::nullopt;
    return claims.object();
}

QByteArray randomToken(int bytes) {
    QByteArray raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    return raw.toBase64(kBase64Url);
}

QString sha256Hex(const QByteArray& data) {
    QByteArray digest(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                       reinterpret_cast<const unsigned char*>(data.constData()), data.size());
    return QString::fromLatin1(digest.toHex());
}

}  // namespace DevService
