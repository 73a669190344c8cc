/*
 * Checks the signature on a package's list of files, reads the list into a table and unpacks
 * single entries against it. readSignedFileList comes first: it parses the list only once the
 * signature has proved to be the maker's, and its table supplies the ListedFile that
 * unpackListedFile holds an entry to. Results are texts, empty for success and otherwise the
 * reason for the refusal.
 */
#include "Update/UpdateFileList.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

#include "Update/UpdateImageSignature.h"
#include "Update/UpdatePackageUnpack.h"

namespace UpdatePackageVerifier::detail {
namespace {

QString damaged() { return QStringLiteral("its signed list of files is damaged"); }

QString readFileList(const QString& path, FileList& files) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileListBytes) return damaged();
    // Sizes are decimal without leading zeros and below 4 GiB, the most a package entry holds.
    static const QRegularExpression line(QStringLiteral("^([0-9a-f]{64})  (0|[1-9][0-9]{0,9})  (.+)$"));
    for (const QByteArray& text : file.readAll().split('\n')) {
        if (text.isEmpty()) continue;
        const QRegularExpressionMatch match = line.match(QString::fromLatin1(text));
        // A second line for the same name would leave open which hash counts, so the whole list is
        // refused.
        if (!match.hasMatch() || files.contains(match.captured(3))) return damaged();
        const qint64 size = match.captured(2).toLongLong();
        // Ten digits can still exceed the limit: 4294967296 passes the pattern and is refused
        // here, while 4294967295 is kept.
        if (size > qint64(0xFFFFFFFF)) return damaged();
        files.insert(match.captured(3), {QByteArray::fromHex(match.captured(1).toLatin1()), size});
    }
    return {};
}

}  // namespace

QString readSignedFileList(const QString& path, const MakerRevocationList& revocation, FileList& files) {
    const SignatureCheck signature = checkSignature(path, revocation);
    if (!signature.error.isEmpty()) return QStringLiteral("its list of files: %1").arg(signature.error);
    // A valid signature by another signer leaves error empty, so this needs its own test.
    if (!signature.signedByMaker) {
        return QStringLiteral("its list of files is signed by '%1', which is not the maker")
            .arg(signature.organisation);
    }
    return readFileList(path, files);
}

QString unpackListedFile(QFile& archive, const Entry& entry, const QString& targetPath, const ListedFile& listed) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 unpacked = 0;
    const QString result =
        unpackFile(archive, entry, targetPath, [&](const char* data, std::int64_t size) -> QString {
            unpacked += size;
            // Tested before the chunk is hashed: an entry listed with 10 bytes fails on the chunk
            // that brings the 11th.
            if (unpacked > listed.size) {
                return QStringLiteral("'%1' is larger than its signed list of files says").arg(entry.name);
            }
            hash.addData(QByteArrayView(data, size));
            return {};
        });
    if (!result.isEmpty()) return result;
    // The callback notices only excess bytes; an entry that ends early is found by this size test.
    if (unpacked != listed.size || hash.result() != listed.sha256) {
        return QStringLiteral("'%1' differs from its signed list of files").arg(entry.name);
    }
    return {};
}

}  // namespace UpdatePackageVerifier::detail
