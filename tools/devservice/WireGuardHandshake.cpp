#include "WireGuardHandshake.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace DevService {
namespace {

constexpr qsizetype kPublicKeyBytes = 32;
constexpr qsizetype kMacBytes = 16;
constexpr qsizetype kInitiationBytes = 148;
constexpr qsizetype kResponseBytes = 92;

// Where mac1 starts: after everything it covers, before mac2.
qsizetype mac1Offset(const QByteArray& datagram) {
    if (datagram.size() == kInitiationBytes && datagram.startsWith(QByteArray("\x01\0\0\0", 4))) {
        return kInitiationBytes - 2 * kMacBytes;
    }
    if (datagram.size() == kResponseBytes && datagram.startsWith(QByteArray("\x02\0\0\0", 4))) {
        return kResponseBytes - 2 * kMacBytes;
    }
    return -1;
}

QByteArray blake2s256(const QByteArray& data) {
    QByteArray digest(32, '\0');
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), static_cast<size_t>(data.size()), reinterpret_cast<unsigned char*>(digest.data()),
                   &length, EVP_blake2s256(), nullptr) != 1 ||
        length != 32) {
        return {};
    }
    return digest;
}

QByteArray keyedBlake2s128(const QByteArray& key, const QByteArray& data) {
    const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr),
                                                                EVP_MAC_free);
    if (!mac) return {};
    const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(EVP_MAC_CTX_new(mac.get()),
                                                                            EVP_MAC_CTX_free);
    size_t size = kMacBytes;
    const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_END};
    QByteArray out(kMacBytes, '\0');
    size_t written = 0;
    if (!context ||
        EVP_MAC_init(context.get(), reinterpret_cast<const unsigned char*>(key.constData()),
                     static_cast<size_t>(key.size()), parameters) != 1 ||
        EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(data.constData()),
                       static_cast<size_t>(data.size())) != 1 ||
        EVP_MAC_final(context.get(), reinterpret_cast<unsigned char*>(out.data()), &written, kMacBytes) != 1 ||
        written != static_cast<size_t>(kMacBytes)) {
        return {};
    }
    return out;
}

}  // namespace

QByteArray handshakeMac1(const QByteArray& coveredBytes, const QByteArray& receiverPublicKey) {
    if (receiverPublicKey.size() != kPublicKeyBytes) return {};
    const QByteArray key = blake2s256(QByteArrayLiteral("mac1----") + receiverPublicKey);
    return key.isEmpty() ? QByteArray() : keyedBlake2s128(key, coveredBytes);
}

bool isHandshakeFor(const QByteArray& datagram, const QByteArray& receiverPublicKey) {
    const qsizetype offset = mac1Offset(datagram);
    if (offset < 0) return false;
    const QByteArray expected = handshakeMac1(datagram.left(offset), receiverPublicKey);
    return expected.size() == kMacBytes &&
           CRYPTO_memcmp(expected.constData(), datagram.constData() + offset, kMacBytes) == 0;
}

}  // namespace DevService
