/*
 * Decides which certificate serials are revoked and which signed list may take over from another.
 * Bytes become a MakerRevocationList through readRevocationList(), which checks them against the
 * root's digest; loadRevocationList() feeds it from a file, and keepRevocationList() uses both
 * that and checkMayReplace() before it writes. Apart from revokes(), the functions report by text:
 * an empty string means there is nothing to object to, otherwise it holds the reason.
 */
#include "Update/MakerRevocationList.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "Os/RevocationList.h"
#include "Update/UpdateImageSignature.h"
#include "Utils/WholeFileSave.h"

namespace UpdatePackageVerifier {
namespace {

// Both are decimal without leading zeros.
int compareNumbers(const QString& left, const QString& right) {
    // Without leading zeros the longer number is the larger, so "9" sorts below "10", which a
    // plain text comparison would get wrong. Equal lengths compare digit by digit, and numbers of
    // any length work without overflow.
    if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
    return left.compare(right);
}

}  // namespace

bool MakerRevocationList::revokes(const std::string& serial) const {
    // Pinned like the root: a list that leaves them out (or no list at all) cannot bring them back.
    static const QStringList pinned =
        QStringLiteral(QUILLMERE_UPDATE_MAKER_REVOKED_SERIALS).toUpper().split(QLatin1Char(','), Qt::SkipEmptyParts);
    // The match is exact and the pinned serials are upper case, so the serial has to be given in
    // upper case too.
    const QString text = QString::fromStdString(serial);
    return pinned.contains(text) || revokedSerials.contains(text);
}

QString readRevocationList(const QByteArray& bytes, MakerRevocationList& list) {
    const Os::RevocationListCheck check =
        Os::readRevocationList(bytes.toStdString(), detail::makerRootCertificateDigest());
    // On a failed check list is left as it was; it is filled only from bytes that passed.
    if (!check.valid) return QStringLiteral("it ") + QString::fromStdString(check.error);
    list = {};
    list.encoded = bytes;
    list.number = QString::fromStdString(check.number);
    list.issuedAt = check.issuedAt;
    for (const std::string& serial : check.revokedSerials) list.revokedSerials.append(QString::fromStdString(serial));
    return {};
}

// With number 7 in force, number 6 is refused, another 7 passes only if its bytes are identical,
// and 8 passes unless its date is earlier. An equal date is accepted.
QString checkMayReplace(const MakerRevocationList& candidate, const MakerRevocationList& inForce) {
    if (inForce.isEmpty()) return {};
    const int order = compareNumbers(candidate.number, inForce.number);
    if (order < 0) {
        return QStringLiteral("it is number %1, older than number %2, the list in force")
            .arg(candidate.number, inForce.number);
    }
    if (order == 0 && candidate.encoded != inForce.encoded) {
        return QStringLiteral("it is number %1 like the list in force, but not the same list").arg(candidate.number);
    }
    if (candidate.issuedAt < inForce.issuedAt) {
        return QStringLiteral("it is number %1 but dated before number %2, the list in force")
            .arg(candidate.number, inForce.number);
    }
    return {};
}

QString loadRevocationList(const QString& path, MakerRevocationList& list) {
    list = {};
    if (path.isEmpty() || !QFileInfo::exists(path)) return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("it cannot be read: %1").arg(file.errorString());
    // Checked before reading, so an oversized file is not loaded into memory.
    if (file.size() > kMaxRevocationListBytes) return QStringLiteral("it is too large to be a revocation list");
    return readRevocationList(file.readAll(), list);
}

QString keepRevocationList(const QString& path, const MakerRevocationList& list) {
    if (path.isEmpty() || list.isEmpty()) return {};
    MakerRevocationList kept;
    // A kept file that is no list at all is replaced; a newer list stays.
    if (loadRevocationList(path, kept).isEmpty() && !kept.isEmpty() &&
        (list.encoded == kept.encoded || !checkMayReplace(list, kept).isEmpty())) {
        // The same list, or one that may not replace the kept one, is no error: the file stays and
        // the caller gets an empty string.
        return {};
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !commitWhole(file, list.encoded)) {
        return QStringLiteral("cannot keep the revocation list in %1: %2").arg(path, file.errorString());
    }
    return {};
}

}  // namespace UpdatePackageVerifier
