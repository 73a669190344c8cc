#include "Update/UpdateFileList.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QRegularExpression>

#include "Update/UpdateImageSignature.h"
#include "Update/UpdatePackageUnpack.h"

namespace UpdatePackageVerifier::detail {
namespace {

constexpr qint64 kHashChunkBytes = 0x40000;

QString damaged() { return QStringLiteral("its signed list of files is damaged"); }

QString readFileList(const QString& path, QHash<QString, QByteArray>& digests) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileListBytes) return damaged();
    static const QRegularExpression line(QStringLiteral("^([0-9a-f]{64})  (.+)$"));
    for (const QByteArray& text : file.readAll().split('\n')) {
        if (text.isEmpty()) continue;
        const QRegularExpressionMatch match = line.match(QString::fromLatin1(text));
        if (!match.hasMatch() || digests.contains(match.captured(2))) return damaged();
        digests.insert(match.captured(2), QByteArray::fromHex(match.captured(1).toLatin1()));
    }
    return {};
}

QByteArray sha256Of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray chunk(kHashChunkBytes, Qt::Uninitialized);
    for (qint64 got; (got = file.read(chunk.data(), kHashChunkBytes)) > 0;)
        hash.addData(QByteArrayView(chunk.constData(), got));
    return hash.result();
}

}  // namespace

QString readSignedFileList(const QString& path, const MakerRevocationList& revocation,
                           QHash<QString, QByteArray>& digests) {
    const SignatureCheck signature = checkSignature(path, revocation);
    if (!signature.error.isEmpty()) return QStringLiteral("its list of files: %1").arg(signature.error);
    if (!signature.signedByMaker) {
        return QStringLiteral("its list of files is signed by '%1', which is not the maker")
            .arg(signature.organisation);
    }
    return readFileList(path, digests);
}

QString checkFileList(const UnpackedPackage& unpacked) {
    if (unpacked.fileListPath.isEmpty()) return QStringLiteral("it has no signed list of its files");
    QHash<QString, QByteArray> listed = unpacked.listedDigests;

    QList<QPair<QString, QString>> unpackedFiles;  // entry name, unpacked path
    for (const QString& relativePath : unpacked.installedFiles) {
        unpackedFiles.append(
            {QLatin1String(kAppFolder) + relativePath, unpacked.installRoot + QLatin1Char('/') + relativePath});
    }
    if (!unpacked.updaterPath.isEmpty()) unpackedFiles.append({unpacked.updaterEntryName, unpacked.updaterPath});
    for (const auto& [entryName, path] : unpackedFiles) {
        const auto digest = listed.constFind(entryName);
        if (digest == listed.constEnd())
            return QStringLiteral("'%1' is not in its signed list of files").arg(entryName);
        if (*digest != sha256Of(path))
            return QStringLiteral("'%1' differs from its signed list of files").arg(entryName);
        listed.erase(digest);
    }
    if (!listed.isEmpty()) {
        return QStringLiteral("its signed list of files names '%1', which it does not install")
            .arg(listed.begin().key());
    }
    return {};
}

}  // namespace UpdatePackageVerifier::detail
