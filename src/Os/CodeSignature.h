#pragma once

// Detached CMS (PKCS#7) signatures of files, checked with OpenSSL against one pinned root certificate: the
// certificate in the signature whose SHA-256 equals the pinned digest is the only trust anchor, never the
// system's store.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Os {

using CertificateDigest = std::array<std::uint8_t, 32>;

struct CodeSignatureCheck {
    enum class Status { Valid, NotSigned, Invalid, SignerUnreadable };
    Status status = Status::Invalid;
    // For Invalid: what OpenSSL said, as "text (0x%08x)".
    std::string error;
    // The signer's certificate: its subject's organisation, its extended key usages (dotted object identifiers).
    std::string organisation;
    std::vector<std::string> leafKeyUsages;
    // The signer's serial number, upper-case hexadecimal without leading zeros.
    std::string leafSerial;
    // SHA-256 of the DER encoding of the last certificate of the verified chain.
    CertificateDigest rootDigest{};
};

// A signature larger than this is refused by its size, unread: the maker's are a few kilobytes.
inline constexpr std::size_t kMaxSignatureBytes = std::size_t{1} << 20;

// Revocation is checked when the signature carries CRLs.
CodeSignatureCheck checkDetachedSignature(const std::string& filePath, const std::string& signaturePath,
                                          const CertificateDigest& pinnedRootDigest);

}  // namespace Os
