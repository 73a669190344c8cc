/*
 * Parses PEM text into a CRL and the pinned root's certificate, then checks the list step by step
 * and stops at the first failure with a worded reason. The root is accepted by its digest alone,
 * and its key then has to verify the list, so neither the order of the PEM blocks nor extra
 * certificates matter. Number, date and serials are read only after the signature holds.
 */
#include "Os/RevocationList.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace Os {
namespace {

// Frees the stack together with its elements, and with them the CRL and certificates they own.
struct InfosFree {
    void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct IntegerFree {
    void operator()(ASN1_INTEGER* number) const { ASN1_INTEGER_free(number); }
};
struct NumberFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};

RevocationListCheck refused(std::string error) {
    RevocationListCheck check;
    check.error = std::move(error);
    return check;
}

// Format is BN_bn2dec or BN_bn2hex, whose result must go back through OPENSSL_free. The number ten
// becomes "10" with the first and "0A" with the second. A failed conversion gives an empty string.
template <char* (*Format)(const BIGNUM*)>
std::string textOf(const ASN1_INTEGER* integer) {
    std::unique_ptr<BIGNUM, NumberFree> number(ASN1_INTEGER_to_BN(integer, nullptr));
    if (!number) return {};
    char* formatted = Format(number.get());
    if (formatted == nullptr) return {};
    std::string text(formatted);
    OPENSSL_free(formatted);
    return text;
}

bool isPinnedRoot(X509* certificate, const CertificateDigest& pinnedRootDigest) {
    CertificateDigest digest{};
    unsigned int length = 0;
    return X509_digest(certificate, EVP_sha256(), digest.data(), &length) == 1 && length == digest.size() &&
           digest == pinnedRootDigest;
}

}  // namespace

RevocationListCheck readRevocationList(const std::string& pem, const CertificateDigest& pinnedRootDigest) {
    // OpenSSL keeps its error queue per thread; clearing it around the parse keeps old and new
    // entries out of other calls' results.
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> text(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::unique_ptr<STACK_OF(X509_INFO), InfosFree> infos(
        text ? PEM_X509_INFO_read_bio(text.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!infos) return refused("is not a revocation list");
    // Both pointers borrow from infos and must not be freed here or used after it.
    X509_CRL* crl = nullptr;
    X509* root = nullptr;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (info->crl != nullptr) {
            if (crl != nullptr) return refused("holds more than one revocation list");
            crl = info->crl;
        }
        if (info->x509 != nullptr && isPinnedRoot(info->x509, pinnedRootDigest)) root = info->x509;
    }
    if (crl == nullptr) return refused("is not a revocation list");
    if (root == nullptr) return refused("does not carry the maker's root certificate");
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(root)) != 0 ||
        X509_CRL_verify(crl, X509_get0_pubkey(root)) != 1) {
        ERR_clear_error();
        return refused("is not signed by the maker's root");
    }
    // A delta list leaves out what the full one revokes: only a full list may take the place of another.
    if (X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) >= 0) return refused("is a delta list, not a full one");
    // An absent or repeated CRL number extension yields null, which ends below as "has no number".
    std::unique_ptr<ASN1_INTEGER, IntegerFree> number(
        static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)));
    RevocationListCheck check;
    if (number) check.number = textOf<BN_bn2dec>(number.get());
    if (check.number.empty()) return refused("has no number");
    std::tm issued{};
    if (ASN1_TIME_to_tm(X509_CRL_get0_lastUpdate(crl), &issued) != 1) return refused("has no date");
    // The broken-down time is in UTC, so timegm is needed; mktime would shift it by the local
    // zone.
    check.issuedAt = timegm(&issued);
    // Null when nothing is revoked; the count is then -1 and the loop does not run.
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
        check.revokedSerials.push_back(
            textOf<BN_bn2hex>(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i))));
    }
    // Set last, so that every earlier return leaves the check invalid.
    check.valid = true;
    return check;
}

}  // namespace Os
