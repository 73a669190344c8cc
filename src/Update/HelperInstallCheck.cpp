/*
 * Copies a helper program and the files beside it from an install folder into a fresh staging
 * folder, and decides from those copies whether they may be installed. stage drives the work: it
 * prepares the staging folder, opens the program folder by descriptor, then copies and checks file
 * by file, and the first refusal comes back as text and ends the run. The helper's turn also
 * settles the revocation list that the signature checks use. stagedPath and keepRevocationList
 * work from the state stage leaves, so they belong after it.
 */
#include "Update/HelperInstallCheck.h"

#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QVersionNumber>

#include "Os/CodeSignature.h"
#include "Os/DirectoryCreator.h"
#include "Os/ExecutableImage.h"
#include "Os/OpenedPath.h"
#include "Os/RootOnlyPath.h"
#include "Update/PerUserInstall.h"
#include "Update/UpdateImageSignature.h"
#include "Update/UpdatePackageUnpack.h"
#include "Update/UpdatePackageVerifier.h"

namespace {

// 512 MiB, which bounds each file by itself and not their sum.
constexpr std::size_t kMaxFileBytes = std::size_t{512} << 20;
constexpr mode_t kStagingFolderMode = 0700;

// Missing is kept apart from Failed because a companion, a signature or a revocation list may be
// absent, while one that cannot be read or written ends the stage.
enum class Copy { Missing, Copied, Failed };

// Reads the file of the opened folder once, through the descriptor it opens, and writes the copy that is checked
// and installed.
Copy copyOnce(const Os::OpenedPath& folder, const QString& name, const QString& target, std::size_t maxBytes,
              QString& error) {
    std::string readError;
    const auto bytes = folder.readFile(QFile::encodeName(name).toStdString(), maxBytes, readError);
    if (!bytes) {
        error = QString::fromStdString(readError);
        // No bytes and no error text is how an absent file shows itself here; any text means the
        // read went wrong.
        return readError.empty() ? Copy::Missing : Copy::Failed;
    }
    QFile copy(target);
    // NewOnly refuses a target that exists, so no copy replaces an earlier one; a name listed
    // twice fails on its second turn. The copy ends up readable, writable and executable by its
    // owner alone.
    if (!copy.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
        copy.write(bytes->data(), qint64(bytes->size())) != qint64(bytes->size()) ||
        !copy.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        error = QStringLiteral("cannot copy %1/%2: %3")
                    .arg(QString::fromStdString(folder.path()), name, copy.errorString());
        return Copy::Failed;
    }
    return Copy::Copied;
}

// The program folder is opened at its parent, the install's root, so that both are the ones the descriptors hold.
std::optional<Os::OpenedPath> openInstallRoot(const QString& programFolder, std::string& folderName,
                                              std::string& error) {
    std::string path = QFile::encodeName(programFolder).toStdString();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // "/opt/app/current/" has lost its trailing slash by now and splits into the folder name
    // "current" and the parent "/opt/app"; "/current" has the parent "/". A bare "/" or a name
    // without a slash is refused.
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        error = path + " is not the absolute path of a folder";
        return std::nullopt;
    }
    folderName = path.substr(slash + 1);
    return Os::OpenedPath::open(slash == 0 ? "/" : path.substr(0, slash), error);
}

}  // namespace

HelperInstallFiles::HelperInstallFiles(QString stagingParent) : stagingParent_(std::move(stagingParent)) {}

QString HelperInstallFiles::prepareFolder() {
    const std::string parent = QFile::encodeName(stagingParent_).toStdString();
    // The steps run in order and stop at the first failure: the folder must exist before its
    // ownership and mode can be dealt with. The ownership check applies when running as root.
    std::string error;
    // Root's alone and listed by no one else: another user can neither name the copies nor change them.
    if (!Os::DirectoryCreator::createPath(parent, kStagingFolderMode, "", error) ||
        (::geteuid() == 0 && !Os::RootOnlyPath::check(parent, error)) ||
        !Os::DirectoryCreator::limitMode(parent, kStagingFolderMode, error)) {
        return QStringLiteral("cannot check the helper in %1: %2").arg(stagingParent_, QString::fromStdString(error));
    }
    // A repeated stage gets a new folder, and this assignment deletes the earlier one with its
    // copies. Staged paths therefore hold until the next stage or the end of this object,
    // whichever is first.
    folder_ = std::make_unique<QTemporaryDir>(stagingParent_ + QStringLiteral("/helper-XXXXXX"));
    if (!folder_->isValid())
        return QStringLiteral("cannot create a folder to check the helper in %1").arg(stagingParent_);
    return {};
}

QString HelperInstallFiles::stage(const QString& programFolder, const QString& helperName,
                                  const QStringList& besideHelper, const QString& installedHelperPath,
                                  const QString& keptRevocationListPath) {
    programFolder_ = programFolder;
    helperName_ = helperName;
    // Cleared so that neither a list nor a note from an earlier stage carries over into this one.
    revocation_ = {};
    notes_.clear();
    if (QString error = prepareFolder(); !error.isEmpty()) return error;
    std::string folderName;
    std::string openError;
    const auto installRoot = openInstallRoot(programFolder, folderName, openError);
    // The child is opened from the root already held, so the programs and the root's revocation
    // list come from one install even if the path is switched meanwhile. If the root did not open,
    // openError still holds that cause.
    const auto folder = installRoot ? installRoot->child(folderName, openError) : std::nullopt;
    if (!folder) return QStringLiteral("cannot read %1: %2").arg(programFolder, QString::fromStdString(openError));
    installRoot_ = QString::fromStdString(installRoot->path());
    // Both signs are needed, the folder's name and an updater beside it; otherwise no revocation
    // list is read from the root.
    perUserInstall_ = folderName == PerUserInstall::kProgramFolder && installRoot->has(PerUserInstall::kUpdater);
    const QString signatureSuffix = QLatin1String(UpdatePackageVerifier::detail::kSignatureSuffix);
    // The helper first: a refused one ends the install before its companions, however large, are read.
    for (const QString& name : QStringList{helperName} + besideHelper) {
        QString error;
        const Copy copied = copyOnce(*folder, name, stagedPath(name), kMaxFileBytes, error);
        if (copied == Copy::Failed) return error;
        // Only the helper is required; an absent companion is skipped, and its staged path then
        // names no file.
        if (copied == Copy::Missing) {
            if (name == helperName) return QStringLiteral("there is no %1 in %2").arg(helperName, programFolder);
            continue;
        }
        // An absent signature does not end the stage here; the verdict on a copy without one is
        // left to checkSigned.
        if (copyOnce(*folder, name + signatureSuffix, stagedPath(name) + signatureSuffix, Os::kMaxSignatureBytes,
                     error) == Copy::Failed) {
            return error;
        }
        // The list has to be copied and chosen before the first checkSigned, and this happens
        // once, so the companions are judged by the same list as the helper.
        if (name == helperName) {
            const QString listName = QLatin1String(UpdatePackageVerifier::kRevocationListName);
            if (perUserInstall_ &&
                copyOnce(*installRoot, listName, stagedPath(listName), kMaxFileBytes, error) == Copy::Failed) {
                return error;
            }
            chooseRevocationList(keptRevocationListPath);
        }
        if (QString refusal = checkSigned(name); !refusal.isEmpty()) return refusal;
        // The version is read from the file itself, so it is compared only after the signature has
        // been accepted.
        if (name == helperName) {
            if (QString refusal = checkNotOlder(installedHelperPath); !refusal.isEmpty()) return refusal;
        }
    }
    return {};
}

QString HelperInstallFiles::stagedPath(const QString& fileName) const {
    return folder_ ? folder_->filePath(fileName) : QString();
}

void HelperInstallFiles::chooseRevocationList(const QString& keptRevocationListPath) {
    using namespace UpdatePackageVerifier;
    // A note does not stop the install: it is kept for the log, and the checks go on with what
    // revocation_ then holds.
    if (QString note = detail::revocationListInForce(keptRevocationListPath, revocation_); !note.isEmpty()) {
        notes_.append(note);
    }
    if (!perUserInstall_) return;
    const QString broughtPath = stagedPath(QLatin1String(kRevocationListName));
    // Loaded apart from revocation_, so a list that fails to load, is empty or may not replace the
    // current one leaves that one untouched.
    MakerRevocationList brought;
    // A damaged list in the install brings nothing; the one kept for root stays in force.
    if (QString error = loadRevocationList(broughtPath, brought); !error.isEmpty()) {
        notes_.append(QStringLiteral("The revocation list %1/%2 is not used: %3")
                          .arg(installRoot_, QLatin1String(kRevocationListName), error));
        return;
    }
    // An older list in the install is no threat: the one kept for root stays in force.
    if (!brought.isEmpty() && checkMayReplace(brought, revocation_).isEmpty()) revocation_ = brought;
}

QString HelperInstallFiles::checkSigned(const QString& name) const {
    // Messages name the file in the program folder, which the user can find, though the check
    // reads the staged copy.
    const QString shipped = programFolder_ + QLatin1Char('/') + name;
    const auto check = UpdatePackageVerifier::detail::checkSignature(stagedPath(name), revocation_);
    if (!check.error.isEmpty()) return QStringLiteral("Refusing to install %1: %2").arg(shipped, check.error);
    if (!check.signedByMaker) {
        return QStringLiteral("Refusing to install %1: it is signed by '%2', which is not the maker")
            .arg(shipped, check.organisation);
    }
    // Whom the maker signed a file for is in the signed bytes: the desktop program, say, never becomes root's.
    const QString role = QString::fromStdString(Os::programRoleNote(QFile::encodeName(stagedPath(name)).toStdString()));
    // The match is exact: a genuine maker's program placed under another program's name is
    // refused, and so is a file with no known role.
    if (role != name) {
        return QStringLiteral("Refusing to install %1: the maker signed it as %2, not as %3")
            .arg(shipped, role.isEmpty() ? QStringLiteral("no program of a known role") : role, name);
    }
    return {};
}

// Writes the list stage settled on, the same one the signatures were checked against.
QString HelperInstallFiles::keepRevocationList(const QString& keptRevocationListPath) const {
    return UpdatePackageVerifier::keepRevocationList(keptRevocationListPath, revocation_);
}

QString HelperInstallFiles::checkNotOlder(const QString& installedHelperPath) const {
    using UpdatePackageVerifier::detail::productVersion;
    // With no helper installed there is nothing to be older than.
    if (installedHelperPath.isEmpty() || !QFileInfo::exists(installedHelperPath)) return {};
    const QString installedVersion = productVersion(installedHelperPath);
    const QString stagedVersion = productVersion(stagedPath(helperName_));
    if (installedVersion.isEmpty()) return {};
    // Versions compare number by number, so 1.10.0 counts as newer than 1.9.0, and an equal
    // version passes. A staged helper without a version parses as a null version, which sorts
    // below any real one and is refused.
    if (QVersionNumber::fromString(stagedVersion) < QVersionNumber::fromString(installedVersion)) {
        return QStringLiteral("Refusing to install %1: it is version %2, older than the installed helper's %3")
            .arg(programFolder_ + QLatin1Char('/') + helperName_,
                 stagedVersion.isEmpty() ? QStringLiteral("(none)") : stagedVersion, installedVersion);
    }
    return {};
}
