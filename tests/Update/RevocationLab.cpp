/*
 * Drives the openssl command line to make leaves and revocation lists in a temporary folder. Both
 * go through run, which returns an empty text on success, so isEmpty() on its result means the
 * step worked; a failure's text also stays behind for error(). A leaf has to be made before a list
 * can revoke it, because makeList looks for its .pem file by name.
 */
#include "RevocationLab.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

using UpdatePackageLab::labFile;

bool write(const QString& path, const QByteArray& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

}  // namespace

QString RevocationLab::run(const QStringList& arguments, const QString& folder) {
    QProcess openssl;
    openssl.setWorkingDirectory(folder);
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0) {
        return {};
    }
    error_ = QStringLiteral("openssl %1: %2").arg(arguments.join(' '), QString::fromUtf8(openssl.readAll()));
    return error_;
}

// The path has no suffix, so the caller adds .pem. A leaf made here hides a lab leaf of the same
// name.
QString RevocationLab::leafPath(const QString& name) const {
    const QString made = QDir(folder_.path()).filePath(name);
    return QFile::exists(made + ".pem") ? made : labFile(name);
}

UpdatePackageLab::Signer RevocationLab::makeLeaf(const QString& name) {
    const QString path = QDir(folder_.path()).filePath(name);
    // The signing step below reads the leaf's extensions from this file through -extfile.
    write(path + ".ext", QByteArray("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                    "extendedKeyUsage=codeSigning," QUILLMERE_UPDATE_MAKER_KEY_USAGE "\n"));
    if (!run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", path + ".key",
              "-out", path + ".csr", "-subj", "/O=Ombrel/CN=Ombrel Lab " + name},
             folder_.path())
             .isEmpty() ||
        !run({"x509", "-req", "-in", path + ".csr", "-CA", labFile("root.pem"), "-CAkey", labFile("root.key"),
              "-CAcreateserial", "-CAserial", path + ".srl", "-days", "30", "-sha256", "-extfile", path + ".ext",
              "-out", path + ".pem"},
             folder_.path())
             .isEmpty()) {
        return {};
    }
    return {path, labFile("root.pem")};
}

// The issuer's certificate and key as issuer.pem and issuer.key in a fresh folder; the folder, or empty.
QString RevocationLab::issuerFiles(Issuer issuer) {
    // Counting up gives each list its own index and number files, so what one list revokes does
    // not reach the next.
    const QString folder = QDir(folder_.path()).filePath(QStringLiteral("list-%1").arg(++lists_));
    QDir().mkpath(folder);
    const QString certificate = folder + "/issuer.pem";
    const QString key = folder + "/issuer.key";
    if (issuer == Issuer::Impostor) {
        const QString subject = "/O=Ombrel/CN=Ombrel Lab Code Signing Root";
        if (!run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                  "-out", certificate, "-days", "30", "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                 folder)
                 .isEmpty()) {
            return {};
        }
        return folder;
    }
    const QString name = issuer == Issuer::MakerRoot ? QStringLiteral("root") : QStringLiteral("foreign-root");
    if (!QFile::copy(labFile(name + ".pem"), certificate) || !QFile::copy(labFile(name + ".key"), key)) {
        error_ = QStringLiteral("cannot copy the lab's %1").arg(name);
        return {};
    }
    return folder;
}

QString RevocationLab::makeList(int number, const QStringList& revokedLeaves, Issuer issuer) {
    const QString folder = issuerFiles(issuer);
    if (folder.isEmpty()) return {};
    write(folder + "/index.txt", {});
    // openssl reads this file as hexadecimal, two digits to a byte: number 10 is written as 0a.
    write(folder + "/crlnumber", QByteArray::number(number, 16).rightJustified(2, '0') + "\n");
    write(folder + "/ca.cnf",
          "[ca]\ndefault_ca = lab\n[lab]\ndatabase = index.txt\ncrlnumber = crlnumber\n"
          "certificate = issuer.pem\nprivate_key = issuer.key\ndefault_md = sha256\n"
          "default_crl_days = 30\n");
    // Each revocation is entered in index.txt, from which -gencrl builds the list, so all of them
    // have to come before it.
    for (const QString& leaf : revokedLeaves) {
        if (!run({"ca", "-config", "ca.cnf", "-revoke", leafPath(leaf) + ".pem"}, folder).isEmpty()) return {};
    }
    if (!run({"ca", "-config", "ca.cnf", "-gencrl", "-out", "list.crl"}, folder).isEmpty()) return {};
    return folder + "/list.crl";
}

// The certificate added is the maker root's whichever issuer signed the list, so a foreign or
// impostor list does not bring its own issuer along.
QByteArray RevocationLab::shipped(const QString& list) {
    return UpdatePackageLab::readFile(list) + UpdatePackageLab::readFile(labFile("root.pem"));
}
