#pragma once

// The maker's root revokes leaves in two ways: the serials the build pins, which always apply, and a revocation
// list (CRL) it signs, which a package may ship to make it known. The newest list accepted is the one in force:
// it is kept in a file (the program's install for its own checks, the helper's root-only state for the elevated
// install) and counts in every later check. A list takes the place of the one in force only when the maker's root
// signed it and its number and date are not below that one's.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace UpdatePackageVerifier {

// A package ships its list under this name, and a kept list is a file of this name: PEM text with the CRL and
// the root's certificate.
inline constexpr char kRevocationListName[] = "revocation.crl";
inline constexpr qint64 kMaxRevocationListBytes = qint64(4) << 20;

struct MakerRevocationList {
    // As shipped and kept; empty when there is none.
    QByteArray encoded;
    QString number;
    qint64 issuedAt = 0;
    QStringList revokedSerials;

    bool isEmpty() const { return encoded.isEmpty(); }
    // The build's pinned serials and the list's own.
    bool revokes(const std::string& serial) const;
};

// Empty when the bytes are a list the maker's root signed, else why not ("it ...").
QString readRevocationList(const QByteArray& bytes, MakerRevocationList& list);
// Empty when candidate may be in force in the place of inForce (the same list may come again).
QString checkMayReplace(const MakerRevocationList& candidate, const MakerRevocationList& inForce);

// The list kept at path; an empty path or no file there is no list. A file that is not a list the maker's root
// signed is an error.
QString loadRevocationList(const QString& path, MakerRevocationList& list);
// Keeps list at path (written whole, then renamed) when it is newer than the one kept there.
QString keepRevocationList(const QString& path, const MakerRevocationList& list);

}  // namespace UpdatePackageVerifier
