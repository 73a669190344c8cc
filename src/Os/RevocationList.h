#pragma once

// A certificate revocation list (CRL) of one pinned root, read with OpenSSL from PEM text that holds the CRL and
// the root's certificate: the list counts only when that certificate is the pinned one and signed it.

#include <cstdint>
#include <string>
#include <vector>

#include "Os/CodeSignature.h"

namespace Os {

struct RevocationListCheck {
    bool valid = false;
    // When not valid: why, phrased to follow "the list".
    std::string error;
    // The CRL number, in decimal.
    std::string number;
    // When it was issued (its thisUpdate), seconds since the epoch.
    std::int64_t issuedAt = 0;
    // The serials it revokes, written as CodeSignatureCheck writes a signer's.
    std::vector<std::string> revokedSerials;
};

RevocationListCheck readRevocationList(const std::string& pem, const CertificateDigest& pinnedRootDigest);

}  // namespace Os
