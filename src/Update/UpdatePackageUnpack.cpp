/*
 * Turns a package into files on disk, holding back the program's files until the signed list has
 * been checked. unpack drives the steps: it reads the zip directory, picks the updater and the
 * installable entries by name, unpacks the revocation list and then the signed list, compares that
 * list with the picked entries, and only then writes the rest. The order matters, since later
 * steps read what earlier ones left in UnpackedPackage. Entries are handed around as pointers into
 * the one vector that unpack owns, and the first error text ends the run.
 */
#include "Update/UpdatePackageUnpack.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <vector>

#include "Update/UpdateFileList.h"
#include "Update/UpdatePackageReader.h"

namespace UpdatePackageVerifier::detail {
namespace {

// Not anchored, so it finds the folder pair anywhere in a name, with either slash; the caller then
// refuses a match that is not lib/app/ at the start. Anchored, it would let usr/lib/app/x go
// unmatched and be skipped in silence.
const QRegularExpression& libraryFolderPattern() {
    static const QRegularExpression pattern(QStringLiteral("lib[\\\\/][^\\\\/]*[\\\\/]"));
    return pattern;
}

// The unescaped dot stands for any character, so x__symlink matches as well as x.__symlink;
// selectInstalledFiles refuses both, with different reasons.
const QRegularExpression& linkPattern() {
    static const QRegularExpression pattern(QStringLiteral(".__symlink$"));
    return pattern;
}

// Files that would make the dynamic loader or Qt load code from somewhere other than the signed images.
bool changesWhatCodeLoads(const QString& relativePath) {
    const QStringList parts = relativePath.split(QLatin1Char('/'));
    // This folder name counts at any depth, so conf/ld.so.conf.d/x.conf is caught by its middle
    // part.
    for (const QString& part : parts) {
        if (part.compare(QLatin1String("ld.so.conf.d"), Qt::CaseInsensitive) == 0) return true;
    }
    static const QStringList loaderFiles = {QStringLiteral("qt.conf"), QStringLiteral("ld.so.preload"),
                                            QStringLiteral("ld.so.conf"), QStringLiteral("ld.so.cache")};
    // Only the file name is compared here. split returns at least one part even for an empty path,
    // so last() has an element to read.
    return loaderFiles.contains(parts.last(), Qt::CaseInsensitive);
}

// entry points into the vector given to selectInstalledFiles, which must outlive this and must not
// grow or be reordered. relativePath is the name after lib/app/: lib/app/plugins/a.so is kept as
// plugins/a.so.
struct InstalledFile {
    const Entry* entry;
    QString relativePath;
};

// Decides for each entry whether it is installed; the first refused entry gives the result.
QString selectInstalledFiles(const std::vector<Entry>& entries, const Entry* updater,
                             std::vector<InstalledFile>& installed) {
    QSet<QString> installNames;
    for (const Entry& entry : entries) {
        // Compared by address, so only the one entry chosen as updater is left out; a second one
        // with the same name still goes through the checks below.
        if (&entry == updater) continue;
        const QString& name = entry.name;
        const QRegularExpressionMatch match = libraryFolderPattern().match(name);
        // Names without such a folder pair, such as lib/x, and folder entries are passed over, not
        // refused.
        if (!match.hasMatch() || name.endsWith(QLatin1Char('/'))) continue;
        // lib/app/a.so matches at 0 with lib/app/ and passes. mylib/app/a.so matches at 2, and
        // lib/other/a.so captures lib/other/, so both are refused; a backslash in the folder pair
        // also makes the captured text differ.
        if (match.capturedStart() != 0 || match.captured() != QLatin1String(kAppFolder)) {
            return QStringLiteral("it would install '%1', which is not in lib/app/").arg(name);
        }
        const QString relativePath = name.mid(match.capturedLength());
        if (linkPattern().match(relativePath).hasMatch()) {
            if (relativePath.endsWith(QLatin1String(".__symlink"))) {
                return QStringLiteral("it holds a symbolic link, '%1', which a Windows package never does").arg(name);
            }
            return QStringLiteral("'%1' is not a valid symbolic link entry").arg(name);
        }
        if (QString error = checkEntryName(relativePath, false); !error.isEmpty()) {
            return QStringLiteral("the entry '%1' would be installed as %2").arg(name, error);
        }
        if (changesWhatCodeLoads(relativePath)) {
            return QStringLiteral("it would install '%1', which changes what code Linux or Qt loads").arg(relativePath);
        }
        // In lower case Core.so and core.so count as one file, so they collide here, before
        // anything is written, and not on a file system that ignores case.
        const QString folded = relativePath.toLower();
        if (installNames.contains(folded))
            return QStringLiteral("two entries would be installed as '%1'").arg(relativePath);
        installNames.insert(folded);
        installed.push_back({&entry, relativePath});
    }
    return {};
}

// The match is exact in case, and the first of several equal names wins. The result points into
// entries; null means the name is absent.
const Entry* findEntry(const std::vector<Entry>& entries, const QString& name) {
    for (const Entry& entry : entries) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

QString notListed(const QString& entryName) {
    return QStringLiteral("'%1' is not in its signed list of files").arg(entryName);
}

// Unpacks an entry of the signed list.
QString unpackListed(QFile& archive, const Entry& entry, const QString& target, const UnpackedPackage& unpacked) {
    // Looked up by the full name in the archive, lib/app/ included, not by the installed path.
    const auto listed = unpacked.listed.constFind(entry.name);
    if (listed == unpacked.listed.constEnd()) return notListed(entry.name);
    return unpackListedFile(archive, entry, target, *listed);
}

// The package's revocation list takes the place of the one in force before any signature is checked.
QString readRevocationListFirst(QFile& archive, const std::vector<Entry>& entries, const QDir& destination,
                                const MakerRevocationList& inForce, UnpackedPackage& unpacked) {
    // Set ahead of the early return, so a package without its own list is checked against the one
    // in force.
    unpacked.revocation = inForce;
    const Entry* shipped = findEntry(entries, QLatin1String(kRevocationListName));
    if (!shipped) return {};
    // The size declared in the archive is tested first, so that a list declared too large is
    // refused without being written.
    if (qint64(shipped->uncompressedSize) > kMaxRevocationListBytes) {
        return QStringLiteral("its revocation list is too large to be one");
    }
    unpacked.revocationListPath = destination.filePath(QLatin1String(kRevocationListName));
    if (QString error = unpackFile(archive, *shipped, unpacked.revocationListPath); !error.isEmpty()) return error;
    MakerRevocationList list;
    QString error = loadRevocationList(unpacked.revocationListPath, list);
    if (error.isEmpty()) error = checkMayReplace(list, inForce);
    if (!error.isEmpty()) return QStringLiteral("its revocation list is refused: %1").arg(error);
    // Reached only once the shipped list has loaded and may replace the one in force; until here
    // unpacked.revocation still holds inForce.
    unpacked.revocation = list;
    return {};
}

// Unpacks and checks the signed list of files before any other entry.
QString readListFirst(QFile& archive, const std::vector<Entry>& entries, const QDir& destination,
                      UnpackedPackage& unpacked) {
    const Entry* fileList = findEntry(entries, QLatin1String(kFileListEntry));
    if (!fileList) return QStringLiteral("it has no signed list of its files");
    // A missing signature does not end the run here; the verdict is left to readSignedFileList,
    // which is given the list's path, not the signature's.
    const Entry* signature = findEntry(entries, fileList->name + QLatin1String(kSignatureSuffix));
    if (qint64(fileList->uncompressedSize) > kMaxFileListBytes ||
        (signature && qint64(signature->uncompressedSize) > kMaxFileListSignatureBytes)) {
        return QStringLiteral("its signed list of files is damaged");
    }
    const QString path = destination.filePath(QLatin1String(kFileListEntry));
    if (QString error = unpackFile(archive, *fileList, path); !error.isEmpty()) return error;
    if (signature) {
        if (QString error = unpackFile(archive, *signature, path + QLatin1String(kSignatureSuffix)); !error.isEmpty())
            return error;
    }
    return readSignedFileList(path, unpacked.revocation, unpacked.listed);
}

// The list names exactly the entries that are unpacked.
QString checkListNamesEveryEntry(const std::vector<InstalledFile>& installed, const Entry* updater,
                                 const std::vector<Entry>& entries, const UnpackedPackage& unpacked) {
    QStringList names;
    for (const InstalledFile& file : installed) names.append(file.entry->name);
    if (updater) {
        names.append(updater->name);
        if (const Entry* signature = findEntry(entries, updater->name + QLatin1String(kSignatureSuffix)))
            names.append(signature->name);
    }
    // The two loops compare both ways. With a and b picked and only a listed, this one refuses b;
    // with a, b and c listed, the second one refuses c.
    for (const QString& name : names) {
        if (!unpacked.listed.contains(name)) return notListed(name);
    }
    const QSet<QString> unpackedNames(names.begin(), names.end());
    for (auto listed = unpacked.listed.constBegin(); listed != unpacked.listed.constEnd(); ++listed) {
        if (!unpackedNames.contains(listed.key())) {
            return QStringLiteral("its signed list of files names '%1', which it does not install").arg(listed.key());
        }
    }
    return {};
}

}  // namespace

// unpacked is cleared and then filled step by step, so after an error it holds only what was
// reached. destination should hold no files of an earlier run, because an unpacked file's target
// must not exist yet.
QString unpack(const QString& packagePath, const QString& destination, UnpackedPackage& unpacked,
               const MakerRevocationList& inForce) {
    unpacked = {};
    QFile archive(packagePath);
    if (!archive.open(QIODevice::ReadOnly)) return QStringLiteral("it cannot be opened: %1").arg(archive.errorString());
    std::vector<Entry> entries;
    if (QString error = readCentralDirectory(archive, entries); !error.isEmpty()) return error;

    const Entry* updater = nullptr;
    for (const Entry& entry : entries) {
        // The suffix begins with a slash, so lib/app/Update is taken but a bare Update is not. The
        // first match in archive order wins and is kept out of the installed files.
        if (entry.name.endsWith(QLatin1String(kUpdaterEntrySuffix))) {
            updater = &entry;
            break;
        }
    }
    std::vector<InstalledFile> installed;
    // Names are judged before the first write, so a refused name leaves nothing in destination.
    if (QString error = selectInstalledFiles(entries, updater, installed); !error.isEmpty()) return error;

    const QDir destinationFolder(destination);
    if (QString error = readRevocationListFirst(archive, entries, destinationFolder, inForce, unpacked);
        !error.isEmpty()) {
        return error;
    }
    // Has to follow the step above, which settles the revocations that the signed list is checked
    // against.
    if (QString error = readListFirst(archive, entries, destinationFolder, unpacked); !error.isEmpty()) return error;
    if (QString error = checkListNamesEveryEntry(installed, updater, entries, unpacked); !error.isEmpty()) {
        return error;
    }
    unpacked.installRoot = destinationFolder.filePath(QLatin1String(kInstallRootName));
    if (!QDir().mkpath(unpacked.installRoot)) return QStringLiteral("cannot create a folder to unpack it in");
    for (const InstalledFile& file : installed) {
        const QString target = unpacked.installRoot + QLatin1Char('/') + file.relativePath;
        if (QString error = unpackListed(archive, *file.entry, target, unpacked); !error.isEmpty()) return error;
        // Added only after the file was unpacked, so installedFiles never names one that failed.
        unpacked.installedFiles.append(file.relativePath);
    }
    // A package without an updater passes here with updaterPath left empty, which
    // checkUnpackedPackage tests for.
    if (updater) {
        unpacked.updaterPath = destinationFolder.filePath(QLatin1String(kUpdaterName));
        unpacked.updaterEntryName = updater->name;
        if (QString error = unpackListed(archive, *updater, unpacked.updaterPath, unpacked); !error.isEmpty()) {
            return error;
        }
        // With its signature beside it, where the signature check looks.
        if (const Entry* signature = findEntry(entries, updater->name + QLatin1String(kSignatureSuffix))) {
            const QString target = unpacked.updaterPath + QLatin1String(kSignatureSuffix);
            if (QString error = unpackListed(archive, *signature, target, unpacked); !error.isEmpty()) return error;
        }
    }
    return {};
}

}  // namespace UpdatePackageVerifier::detail
