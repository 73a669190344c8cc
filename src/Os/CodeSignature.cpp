/*
 * Checks a file against a detached CMS signature in stages: it opens and parses the signature,
 * verifies the content with the signer's key, then builds the signer's certificate chain up to the
 * pinned root. The first stage that fails decides the status, and the signer's details are filled
 * in only after the chain has verified. OpenSSL's per-thread error queue is shared by the stages,
 * so it is cleared at the start and again whenever an error is taken from it.
 */
#include "Os/CodeSignature.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace Os {
namespace {

// Turns an OpenSSL free function into a deleter without state; a result such as that of BIO_free
// is dropped.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* pointer) const {
        Free(pointer);
    }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;

struct CertificatesFree {
    void operator()(STACK_OF(X509) * certificates) const { sk_X509_pop_free(certificates, X509_free); }
};
struct CrlsFree {
    void operator()(STACK_OF(X509_CRL) * crls) const { sk_X509_CRL_pop_free(crls, X509_CRL_free); }
};
struct KeyUsagesFree {
    void operator()(EXTENDED_KEY_USAGE* usages) const { EXTENDED_KEY_USAGE_free(usages); }
};

std::string describe(const char* text, unsigned long code) {
    // Eight digits and the terminator fit; the mask keeps it so where unsigned long has 64 bits.
    // Chain error 20 ends in (0x00000014).
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08lx", code & 0xffffffffUL);
    return std::string(text ? text : "error") + " (0x" + hex + ")";
}

std::string lastOpenSslError() {
    // Takes the newest entry, then empties the queue so that a later failure cannot report this
    // one.
    const unsigned long code = ERR_peek_last_error();
    std::string text = describe(ERR_reason_error_string(code), code);
    ERR_clear_error();
    return text;
}

CodeSignatureCheck invalid(std::string error) {
    CodeSignatureCheck check;
    check.status = CodeSignatureCheck::Status::Invalid;
    check.error = std::move(error);
    return check;
}

bool digestOf(X509* certificate, CertificateDigest& digest) {
    unsigned int length = 0;
    return X509_digest(certificate, EVP_sha256(), digest.data(), &length) == 1 && length == digest.size();
}

std::string organisationOf(X509* certificate) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    // Searching from -1 starts at the first entry, so the first of several organisations counts.
    const int index = X509_NAME_get_index_by_NID(subject, NID_organizationName, -1);
    if (index < 0) return {};
    unsigned char* text = nullptr;
    // OpenSSL allocates text, hence OPENSSL_free. The explicit length keeps a zero byte inside the
    // name from cutting it short.
    const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0) return {};
    std::string organisation(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
    OPENSSL_free(text);
    return organisation;
}

std::vector<std::string> keyUsagesOf(X509* certificate) {
    std::vector<std::string> identifiers;
    std::unique_ptr<EXTENDED_KEY_USAGE, KeyUsagesFree> usages(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr)));
    if (!usages) return identifiers;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages.get()); ++i) {
        char text[128];
        // The final 1 asks for dotted numbers instead of names, such as 1.3.6.1.5.5.7.3.3 for code
        // signing. The result is the full length needed, so 128 or more means the text was cut,
        // and that identifier is left out.
        const int length = OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usages.get(), i), 1);
        if (length > 0 && length < static_cast<int>(sizeof text)) identifiers.emplace_back(text, length);
    }
    return identifiers;
}

std::string serialOf(X509* certificate) {
    std::unique_ptr<BIGNUM, Deleter<BN_free>> number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
    if (!number) return {};
    char* hex = BN_bn2hex(number.get());
    if (hex == nullptr) return {};
    std::string serial(hex);
    OPENSSL_free(hex);
    return serial;
}

}  // namespace

CodeSignatureCheck checkDetachedSignature(const std::string& filePath, const std::string& signaturePath,
                                          const CertificateDigest& pinnedRootDigest) {
    // O_NONBLOCK: a FIFO in the signature's place must not hold the check at the open.
    const int descriptor = ::open(signaturePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat status {};
    // A missing, unopenable or non-regular file counts as NotSigned, not as Invalid.
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (descriptor >= 0) ::close(descriptor);
        CodeSignatureCheck check;
        check.status = CodeSignatureCheck::Status::NotSigned;
        return check;
    }
    // Judged by the size of what was opened before a byte of it is read.
    if (static_cast<std::size_t>(status.st_size) > kMaxSignatureBytes) {
        ::close(descriptor);
        return invalid("the signature is larger than " + std::to_string(kMaxSignatureBytes) + " bytes");
    }
    ERR_clear_error();
    Bio signatureFile(BIO_new_fd(descriptor, BIO_CLOSE));
    // BIO_CLOSE gives the descriptor to the BIO, so it is closed by hand only when no BIO was
    // made.
    if (!signatureFile) ::close(descriptor);
    Cms signature(signatureFile ? d2i_CMS_bio(signatureFile.get(), nullptr) : nullptr);
    if (!signature) return invalid(lastOpenSslError());
    Bio content(BIO_new_file(filePath.c_str(), "rb"));
    if (!content) return invalid(lastOpenSslError());
    // The chain is checked below for the first signer only, against the pinned root alone.
    if (CMS_verify(signature.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) !=
        1) {
        return invalid(lastOpenSslError());
    }

    // The signer infos and the signer's certificate are borrowed from signature: they must not be
    // freed here or used after it.
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(signature.get());
    X509* signer = nullptr;
    if (sk_CMS_SignerInfo_num(signers) > 0) {
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, &signer, nullptr, nullptr);
    }
    if (!signer) {
        CodeSignatureCheck check;
        check.status = CodeSignatureCheck::Status::SignerUnreadable;
        return check;
    }

    std::unique_ptr<STACK_OF(X509), CertificatesFree> certificates(CMS_get1_certs(signature.get()));
    Store anchors(X509_STORE_new());
    if (!anchors) return invalid(lastOpenSslError());
    for (int i = 0; i < sk_X509_num(certificates.get()); ++i) {
        X509* certificate = sk_X509_value(certificates.get(), i);
        CertificateDigest digest{};
        // Certificates from the signature are only candidates: without a digest match anchors
        // stays empty and the chain cannot verify.
        if (digestOf(certificate, digest) && digest == pinnedRootDigest)
            X509_STORE_add_cert(anchors.get(), certificate);
    }
    StoreContext chain(X509_STORE_CTX_new());
    // anchors holds what is trusted, while certificates only helps to build the path. No time is
    // set, so validity dates are judged by the current clock.
    if (!chain || X509_STORE_CTX_init(chain.get(), anchors.get(), signer, certificates.get()) != 1) {
        return invalid(lastOpenSslError());
    }
    STACK_OF(X509_CRL)* crls = CMS_get1_crls(signature.get());
    // X509_STORE_CTX_set0_crls takes no ownership, so this owner keeps the CRLs alive through
    // X509_verify_cert.
    std::unique_ptr<STACK_OF(X509_CRL), CrlsFree> ownedCrls(crls);
    if (sk_X509_CRL_num(crls) > 0) {
        X509_STORE_CTX_set0_crls(chain.get(), crls);
        X509_STORE_CTX_set_flags(chain.get(), X509_V_FLAG_CRL_CHECK);
    }
    if (X509_verify_cert(chain.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(chain.get());
        ERR_clear_error();
        return invalid(describe(X509_verify_cert_error_string(error), static_cast<unsigned long>(error)));
    }
    STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(chain.get());
    // The chain runs from the signer at index 0 to the root at length - 1: with one intermediate,
    // length is 3 and the root is at 2.
    const int length = sk_X509_num(verified);
    CodeSignatureCheck check;
    if (length <= 0 || !digestOf(sk_X509_value(verified, length - 1), check.rootDigest)) {
        check.status = CodeSignatureCheck::Status::SignerUnreadable;
        return check;
    }
    X509* leaf = sk_X509_value(verified, 0);
    check.status = CodeSignatureCheck::Status::Valid;
    check.organisation = organisationOf(leaf);
    // Key usages play no part in the status; they are passed on for the caller to judge.
    check.leafKeyUsages = keyUsagesOf(leaf);
    check.leafSerial = serialOf(leaf);
    return check;
}

}  // namespace Os
