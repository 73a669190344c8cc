#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "Update/MakerRevocationList.h"

// The helper runs as root and starts the WireGuard program beside it, but the program's folder may belong to
// the user, who can change its files at any moment. An elevated install therefore reads each file once into a
// folder only root can reach, checks those copies and installs them: what was checked is what is installed. The
// program folder is opened without following links or magic links (a path through /proc/PID/root would lead into
// the user's own mount namespace), and whether only root can change a file is judged from the descriptor read.
// Every copy of a file that is not root's alone (the file or a folder on its way belongs to or is writable by
// another user) needs the maker's signature from a leaf the maker's root has not revoked: the pinned serials, the
// list kept in the root-only state, or a newer one that an update brought to ROOT/revocation.crl of a per-user
// install (the program in ROOT/current/, the updater at ROOT/Update), which the install then keeps.
class HelperInstallFiles {
public:
    // Copies the helper and the files shipped beside it (the WireGuard program, the installer) of the program
    // folder, each when it is there, with its signature when it has one, and the install's revocation list. Empty
    // when done, else why not.
    QString stage(const QString& programFolder, const QString& helperName, const QStringList& besideHelper);
    // The copy of a file; it does not exist when the program folder had no such file.
    QString stagedPath(const QString& fileName) const;
    // Empty when the copies may be installed, else why not. A helper that needs a signature must not be older
    // than the installed one either (a signed old helper with a known fault must not come back).
    // keptRevocationListPath is the list in force in the root-only state.
    QString checkMayBeInstalled(const QString& installedHelperPath, const QString& keptRevocationListPath);
    // After the check: keeps a newer list from the install at keptRevocationListPath.
    QString keepRevocationList(const QString& keptRevocationListPath) const;
    // What the check did without, for the log (a damaged revocation list); empty when nothing.
    QString notes() const { return notes_.join(QLatin1Char('\n')); }

private:
    QString checkNotOlder(const QString& installedHelperPath) const;
    void chooseRevocationList(const QString& keptRevocationListPath);

    QString programFolder_;
    QString installRoot_;
    bool perUserInstall_ = false;
    QString helperName_;
    // The staged files whose originals others than root could change.
    QStringList needSignature_;
    QStringList notes_;
    UpdatePackageVerifier::MakerRevocationList revocation_;
    QTemporaryDir folder_;
};
