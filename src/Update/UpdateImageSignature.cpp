/*
 * Tells what an unpacked file is and who signed it, and decides whether a signature counts as the
 * maker's. Build settings supply the pinned root digest, the maker's key usage, the lowest updater
 * version and an optional further library vendor. checkSignature hands the pinned digest to the Os
 * layer, then applies the maker's revocation list, and only then names the signer. The version and
 * kind functions answer separate questions about a path or a version text.
 */
#include "Update/UpdateImageSignature.h"

#include <QVersionNumber>
#include <algorithm>
#include <string_view>

#include "Os/CodeSignature.h"
#include "Os/ExecutableImage.h"
#include "Update/UpdatePackageUnpack.h"

namespace UpdatePackageVerifier::detail {
namespace {

// Build settings: a development build pins the lab signing CA that the build generates.
constexpr std::string_view kMakerRootDigestHex = QUILLMERE_UPDATE_MAKER_ROOT_DIGEST;
constexpr std::string_view kMakerKeyUsage = QUILLMERE_UPDATE_MAKER_KEY_USAGE;
static_assert(kMakerRootDigestHex.size() == 64, "the maker's root digest is 64 hexadecimal characters");

// Reaching the throw while a constant is evaluated stops the build, so a wrong character in the
// digest setting cannot turn into a wrong digest at run time.
constexpr std::uint8_t hexValue(char digit) {
    if (digit >= '0' && digit <= '9') return static_cast<std::uint8_t>(digit - '0');
    if (digit >= 'a' && digit <= 'f') return static_cast<std::uint8_t>(digit - 'a' + 10);
    if (digit >= 'A' && digit <= 'F') return static_cast<std::uint8_t>(digit - 'A' + 10);
    throw "not a hexadecimal digit";
}

constexpr Os::CertificateDigest decodeDigest(std::string_view hex) {
    Os::CertificateDigest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // Two digits make one byte, the high half first: a7 gives 10 << 4 | 7, which is 167.
        digest[i] = static_cast<std::uint8_t>(hexValue(hex[2 * i]) << 4 | hexValue(hex[2 * i + 1]));
    }
    return digest;
}

constexpr Os::CertificateDigest kMakerRootCertificateDigest = decodeDigest(kMakerRootDigestHex);

}  // namespace

const Os::CertificateDigest& makerRootCertificateDigest() { return kMakerRootCertificateDigest; }

// Callers must read error first. When it is empty the signature is valid and organisation is
// filled, but signedByMaker may still be false, which means that somebody else signed the file.
SignatureCheck checkSignature(const QString& path, const MakerRevocationList& revocation) {
    const Os::CodeSignatureCheck check = Os::checkDetachedSignature(
        path.toStdString(), (path + QLatin1String(kSignatureSuffix)).toStdString(), kMakerRootCertificateDigest);
    SignatureCheck result;
    switch (check.status) {
        case Os::CodeSignatureCheck::Status::NotSigned:
            result.error = QStringLiteral("it is not signed");
            return result;
        case Os::CodeSignatureCheck::Status::Invalid:
            result.error = QStringLiteral("its signature is not valid: %1").arg(QString::fromStdString(check.error));
            return result;
        case Os::CodeSignatureCheck::Status::SignerUnreadable:
            result.error = QStringLiteral("its signer cannot be read");
            return result;
        case Os::CodeSignatureCheck::Status::Valid:
            break;
    }
    // A signature that carries no CRL (or an old one) cannot skip the maker's own revocations.
    if (check.rootDigest == kMakerRootCertificateDigest && revocation.revokes(check.leafSerial)) {
        // Reached only for signers under the maker's root, because a serial number is unique only
        // within its issuer.
        result.error = QStringLiteral("its signer's certificate is revoked");
        return result;
    }
    result.organisation = QString::fromStdString(check.organisation);
    // Neither the root nor the key usage alone makes a file the maker's.
    result.signedByMaker = check.rootDigest == kMakerRootCertificateDigest && hasMakerKeyUsage(check.leafKeyUsages);
    return result;
}

// One exact match is enough; other usages in the certificate do not count against it.
bool hasMakerKeyUsage(const std::vector<std::string>& keyUsages) {
    return std::find(keyUsages.begin(), keyUsages.end(), kMakerKeyUsage) != keyUsages.end();
}

// A kernel module becomes a Driver here. Program leaves the switch by break, so the function ends
// in a return for values outside the named ones too.
ImageKind imageKind(const QString& path) {
    switch (Os::executableImageKind(path.toStdString())) {
        case Os::ExecutableImageKind::NotAnImage:
            return ImageKind::NotAnImage;
        case Os::ExecutableImageKind::Library:
            return ImageKind::Library;
        case Os::ExecutableImageKind::KernelModule:
            return ImageKind::Driver;
        case Os::ExecutableImageKind::Program:
            break;
    }
    return ImageKind::Program;
}

QString productVersion(const QString& path) {
    return QString::fromStdString(Os::productVersionNote(path.toStdString())).trimmed();
}

QString checkUpdaterVersion(const QString& version, const QString& floor) {
    if (version.isEmpty()) return QStringLiteral("it has no product version, so it is not an updater this app knows");
    qsizetype end = 0;
    const QVersionNumber number = QVersionNumber::fromString(version, &end);
    // Parsing stops at the first character that does not belong to the number, and end tells
    // where. For 1.2.3-beta that is 5 of 10 characters, so the text is refused instead of being
    // read as 1.2.3.
    if (number.isNull() || end != version.size()) {
        return QStringLiteral("its product version %1 is not a version, so it is not an updater this app knows")
            .arg(version);
    }
    // A later build's updater installs later packages; an older one could undo what this build's updater fixed.
    if (number < QVersionNumber::fromString(floor)) {
        return QStringLiteral(
                   "it is updater version %1, older than %2, the version running, so it may not be installed "
                   "as %3")
            .arg(version, floor, QLatin1String(kUpdaterName));
    }
    return {};
}

// The list is built on the first call and kept until the program ends, so the returned reference
// stays valid.
const QStringList& libraryVendorOrganisations() {
    static const QStringList vendors = [] {
        QStringList names = {QStringLiteral("The Qt Company Oy"), QStringLiteral("Microsoft Corporation"),
                             QStringLiteral("WireGuard LLC")};
        const QString extra = QStringLiteral(QUILLMERE_UPDATE_EXTRA_LIBRARY_VENDOR);
        if (!extra.isEmpty()) names.append(extra);
        return names;
    }();
    return vendors;
}

QString updaterVersionFloor() { return QStringLiteral(QUILLMERE_UPDATE_UPDATER_VERSION_FLOOR); }

}  // namespace UpdatePackageVerifier::detail
