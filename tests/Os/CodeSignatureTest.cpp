/*
 * Signs a small file with the openssl program, using certificates from a prepared directory, and
 * checks what Os::checkDetachedSignature makes of it. The tests share file_ and the signature
 * beside it: writeImage sets the content, sign writes the signature, addRootCrl may add a
 * revocation list, and check judges the pair against the pinned root digest. Content must be
 * written before it is signed, and changes meant to break the match come after signing.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Os/CodeSignature.h"
#include "Os/CommandRunner.h"

namespace {

const std::filesystem::path kLab = QUILLMERE_UPDATE_LAB_CA_DIR;

Os::CertificateDigest pinnedDigest() {
    std::ifstream in(kLab / "root.sha256");
    std::string hex;
    in >> hex;
    Os::CertificateDigest digest{};
    // Two hex digits make one byte: "0aff" gives 0x0a, then 0xff. The loop ends early when a full
    // pair is lacking, and the remaining bytes stay zero.
    for (std::size_t i = 0; i < digest.size() && 2 * i + 1 < hex.size(); ++i) {
        digest[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return digest;
}

// Puts the root's CRL into a signature, as a signer that wants revocation checked does.
bool addRootCrl(const std::string& signaturePath) {
    BIO* in = BIO_new_file(signaturePath.c_str(), "rb");
    CMS_ContentInfo* signature = in ? d2i_CMS_bio(in, nullptr) : nullptr;
    // The signature is now wholly in memory, so the same path can be rewritten below. BIO_free
    // accepts null, so a failed open needs no branch.
    BIO_free(in);
    BIO* crlFile = BIO_new_file((kLab / "root.crl").c_str(), "rb");
    X509_CRL* crl = crlFile ? PEM_read_bio_X509_CRL(crlFile, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(crlFile);
    bool added = signature && crl && CMS_add1_crl(signature, crl) == 1;
    if (added) {
        BIO* out = BIO_new_file(signaturePath.c_str(), "wb");
        added = out && i2d_CMS_bio(out, signature) == 1;
        BIO_free(out);
    }
    // CMS_add1_crl takes its own reference, so this one is still ours to free.
    X509_CRL_free(crl);
    CMS_ContentInfo_free(signature);
    return added;
}

class CodeSignatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Named after the running test, so different tests run in parallel do not share a folder.
        folder_ =
            std::filesystem::temp_directory_path() / (std::string("quillmere-signature-test-") +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
        file_ = (folder_ / "image").string();
        writeImage();
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    void writeImage() {
        // The literal is split because a hex escape takes every hex digit that follows: unsplit,
        // the E would become part of the escape.
        std::ofstream(file_, std::ios::binary) << "\x7f"
                                               << "ELF pretend image";
    }

    bool sign(const std::string& signer) {
        // rfind with position 0 looks only at the start, so this is a prefix test: "foreign-maker"
        // goes with the foreign root.
        const std::string root = signer.rfind("foreign", 0) == 0 ? "foreign-root.pem" : "root.pem";
        // openssl leaves the content out of the signature by default, which makes it detached;
        // -binary keeps the bytes from being converted as text.
        return Os::CommandRunner::run({"openssl", "cms", "-sign", "-binary", "-md", "sha256", "-in", file_, "-signer",
                                       (kLab / (signer + ".pem")).string(), "-inkey",
                                       (kLab / (signer + ".key")).string(), "-certfile", (kLab / root).string(),
                                       "-outform", "DER", "-out", file_ + ".p7s"})
            .succeeded();
    }

    Os::CodeSignatureCheck check() { return Os::checkDetachedSignature(file_, file_ + ".p7s", pinnedDigest()); }

    std::filesystem::path folder_;
    std::string file_;
};

TEST_F(CodeSignatureTest, TheMakersSignatureNamesItsSignerUnderThePinnedRoot) {
    ASSERT_TRUE(sign("maker"));
    const Os::CodeSignatureCheck result = check();
    EXPECT_EQ(result.status, Os::CodeSignatureCheck::Status::Valid) << result.error;
    EXPECT_EQ(result.organisation, "Ombrel");
    EXPECT_NE(std::find(result.leafKeyUsages.begin(), result.leafKeyUsages.end(), QUILLMERE_UPDATE_MAKER_KEY_USAGE),
              result.leafKeyUsages.end());
    EXPECT_EQ(result.rootDigest, pinnedDigest());
}

TEST_F(CodeSignatureTest, Outcomes) {
    struct Case {
        const char* what;
        const char* signer;  // none: no signature file
        bool carriesCrl;
        bool contentChanged;
        std::uintmax_t signatureSize;  // 0: as signed; else padded to this size
        Os::CodeSignatureCheck::Status status;
        const char* error;
    };
    using Status = Os::CodeSignatureCheck::Status;
    // Revocation shows only through a list carried in the signature: the same revoked signer is
    // Invalid with it and Valid without.
    const Case cases[] = {
        {"unsigned", nullptr, false, false, 0, Status::NotSigned, ""},
        {"CRL that does not list the signer", "maker", true, false, 0, Status::Valid, ""},
        {"revoked signer, CRL carried", "revoked", true, false, 0, Status::Invalid, "certificate revoked (0x00000017)"},
        {"revoked signer, no CRL carried", "revoked", false, false, 0, Status::Valid, ""},
        {"another root", "foreign-maker", false, false, 0, Status::Invalid,
         "self-signed certificate in certificate chain (0x00000013)"},
        {"content changed after signing", "maker", false, true, 0, Status::Invalid,
         "content verify error (0x1700006d)"},
        // Refused unread: a good signature with a tail, which the DER reader would not even look at.
        {"a signature larger than a signature is", "maker", false, false, std::uintmax_t{2} << 20, Status::Invalid,
         "the signature is larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(file_ + ".p7s");
        // Truncates the file, which drops the "!" an earlier case may have appended.
        writeImage();
        if (c.signer) {
            ASSERT_TRUE(sign(c.signer));
            if (c.carriesCrl) {
                ASSERT_TRUE(addRootCrl(file_ + ".p7s"));
            }
        }
        if (c.contentChanged) std::ofstream(file_, std::ios::binary | std::ios::app) << "!";
        // 2 << 20 is 2097152 bytes, over the limit of 1048576; the added tail is zeros, and the
        // signature in front stays intact.
        if (c.signatureSize) std::filesystem::resize_file(file_ + ".p7s", c.signatureSize);
        const Os::CodeSignatureCheck result = check();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.error, c.error);
    }
}

TEST_F(CodeSignatureTest, DamagedSignatureIsInvalid) {
    std::ofstream(file_ + ".p7s", std::ios::binary) << "not a signature";
    const Os::CodeSignatureCheck result = check();
    EXPECT_EQ(result.status, Os::CodeSignatureCheck::Status::Invalid);
    EXPECT_FALSE(result.error.empty());
}

}  // namespace
