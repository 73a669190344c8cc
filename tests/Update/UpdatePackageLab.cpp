/*
 * Runs openssl, objcopy and the project's package tool as child processes to make signed test
 * packages, and reads and writes the files they work on. A Signer carries paths without
 * extensions, and the functions that sign add ".pem" and ".key" to them. Packages are taken apart
 * with the reader under test into ZipEntry values, which a test can change and build again.
 * Failures come back as false or as an empty result, so the caller has to check them.
 */
#include "UpdatePackageLab.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include "Update/UpdatePackageReader.h"

namespace UpdatePackageLab {
QString labFile(const QString& name) { return QDir(QStringLiteral(QUILLMERE_UPDATE_LAB_CA_DIR)).filePath(name); }

Signer signer(const QString& name) {
    // The root has to match the certificate, since it is handed on with it: "foreign-maker" gets
    // foreign-root.pem, "maker" and "vendor" get root.pem.
    const QString root =
        name.startsWith(QLatin1String("foreign")) ? QStringLiteral("foreign-root.pem") : QStringLiteral("root.pem");
    return {labFile(name), labFile(root)};
}

bool sign(const QString& path, const Signer& signer) {
    QProcess openssl;
    // The signature is detached: path itself stays as it is and the DER output holds the signature
    // with the signer's certificate and the root. Without -binary openssl would translate line
    // endings before hashing, and the digest would not be that of the file's bytes.
    openssl.start(QStringLiteral("openssl"), {"cms", "-sign", "-binary", "-md", "sha256", "-in", path, "-signer",
                                              signer.certificate + ".pem", "-inkey", signer.certificate + ".key",
                                              "-certfile", signer.root, "-outform", "DER", "-out", path + ".p7s"});
    return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

bool giveRole(const QString& path, const QString& role) {
    // The note as the build writes it: owner "Quillmere", type 2, the role with its NUL, each padded to four bytes.
    const auto padded = [](QByteArray bytes) { return bytes.append(QByteArray((4 - bytes.size() % 4) % 4, '\0')); };
    // The length is given as 10 to take in the NUL after the nine letters. padded then adds (4 -
    // 10 % 4) % 4 = 2 bytes; the outer % 4 keeps a length that is already a multiple of four from
    // gaining four more.
    const QByteArray owner("Quillmere", 10);
    const QByteArray description = role.toUtf8() + '\0';
    QByteArray note;
    // An ELF note starts with the name size, the description size and the type. Both sizes are
    // those before padding, so they are taken before padded runs.
    for (const quint32 word : {quint32(owner.size()), quint32(description.size()), quint32(2)}) {
        note.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
    note += padded(owner) + padded(description);
    const QString noteFile = path + ".role-note";
    if (!writeFile(noteFile, note)) return false;
    // Counts over all calls in the process, so a program that is given two roles gets two sections
    // with different names.
    static int section = 0;
    QProcess objcopy;
    objcopy.start(QStringLiteral("objcopy"),
                  {"--add-section", QStringLiteral(".note.quillmere.role%1=").arg(++section) + noteFile, path});
    const bool added =
        objcopy.waitForFinished(60000) && objcopy.exitStatus() == QProcess::NormalExit && objcopy.exitCode() == 0;
    QFile::remove(noteFile);
    return added;
}

ToolRun runPackageTool(const QStringList& arguments) {
    return runPackageToolSignedBy(signer(QStringLiteral("maker")), arguments);
}

ToolRun runPackageToolSignedBy(const Signer& signer, const QStringList& arguments) {
    QProcess tool;
    // Errors of the tool land in run.output together with its normal output, which is what a
    // failed assertion prints.
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral(QUILLMERE_UPDATE_PACKAGE_TOOL),
               QStringList{"--cert", signer.certificate + ".pem", "--key", signer.certificate + ".key", "--root",
                           signer.root} +
                   arguments);
    ToolRun run;
    run.succeeded = tool.waitForFinished(300000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    run.output = QString::fromUtf8(tool.readAll());
    return run;
}

std::vector<ZipEntry> readPackage(const QString& path) {
    using namespace UpdatePackageVerifier::detail;
    std::vector<ZipEntry> result;
    QFile package(path);
    if (!package.open(QIODevice::ReadOnly)) return result;
    std::vector<Entry> entries;
    if (!readCentralDirectory(package, entries).isEmpty()) return result;
    for (const Entry& entry : entries) {
        // Only the name and the data are carried over; mode, flags and listed values stay at
        // ZipEntry's defaults, so a package built again from these entries need not equal the
        // first byte for byte.
        ZipEntry copy;
        copy.name = entry.name;
        readEntryData(package, entry, [&copy](const char* data, std::int64_t size) {
            copy.data.append(data, size);
            return QString();
        });
        result.push_back(copy);
    }
    return result;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened and an empty file give the same result.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray withProgramBitFlipped(QByteArray package) {
    const QByteArray name = "lib/app/Quillmere";
    constexpr qsizetype kLocalHeaderBytes = 30;
    // The name also occurs in the central directory and as the start of longer names such as
    // "lib/app/Quillmere.p7s". A hit counts only if a local header signature stands 30 bytes
    // before it and the name length there, at offset 26, is 17.
    for (qsizetype at = package.indexOf(name); at >= kLocalHeaderBytes; at = package.indexOf(name, at + 1)) {
        const qsizetype header = at - kLocalHeaderBytes;
        const auto field = [&](qsizetype offset) {
            return qsizetype(uchar(package[header + offset])) | qsizetype(uchar(package[header + offset + 1])) << 8;
        };
        if (package.mid(header, 4) != QByteArray("PK\x03\x04", 4) || field(26) != name.size()) continue;
        // The data starts after the name and the extra field, whose length is at offset 28; 8
        // bytes further on lies inside the program's data and not in a header.
        const qsizetype flipped = at + name.size() + field(28) + 8;
        if (flipped >= package.size()) return {};
        package[flipped] = static_cast<char>(package[flipped] ^ 0x01);
        return package;
    }
    return {};
}

}  // namespace UpdatePackageLab
