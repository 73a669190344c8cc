#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "Update/MakerRevocationList.h"

// The helper runs as root and starts the WireGuard program beside it, but whatever folder an install is given may
// be the user's, who can change its files at any moment, or a file system the user built and mounted, where every
// file reads as root's. An elevated install therefore reads each file once into a folder under root's own state,
// which no one else can list, checks that copy and installs it: what was checked is what is installed. Every file
// needs the maker's signature from a leaf the maker's root has not revoked, whoever owns it: the pinned serials,
// the list kept in the root-only state, or a newer one that an update brought to ROOT/revocation.crl of a per-user
// install (the program in ROOT/current/, the updater at ROOT/Update), which the install then keeps. The program
// folder is opened without following links or magic links (a path through /proc/PID/root would lead into the
// user's own mount namespace). The helper and its signature are read and checked first: nothing else is read for
// a helper that is refused.
class HelperInstallFiles {
public:
    // The copies go to a folder of their own in stagingParent, a folder of root's alone that this makes (0700)
    // when it is missing.
    explicit HelperInstallFiles(QString stagingParent);

    // Copies and checks the helper, then each file shipped beside it (the WireGuard program, the installer) that
    // the program folder has, each with its signature. keptRevocationListPath is the list in force in the
    // root-only state. A helper must not be older than the one at installedHelperPath either (a signed old helper
    // with a known fault must not come back). Empty when the copies may be installed, else why not.
    QString stage(const QString& programFolder, const QString& helperName, const QStringList& besideHelper,
                  const QString& installedHelperPath, const QString& keptRevocationListPath);
    // The copy of a file; it does not exist when the program folder had no such file.
    QString stagedPath(const QString& fileName) const;
    // After the check: keeps a newer list from the install at keptRevocationListPath.
    QString keepRevocationList(const QString& keptRevocationListPath) const;
    // What the check did without, for the log (a damaged revocation list); empty when nothing.
    QString notes() const { return notes_.join(QLatin1Char('\n')); }

private:
    QString prepareFolder();
    QString checkSigned(const QString& name) const;
    QString checkNotOlder(const QString& installedHelperPath) const;
    void chooseRevocationList(const QString& keptRevocationListPath);

    QString stagingParent_;
    QString programFolder_;
    QString installRoot_;
    bool perUserInstall_ = false;
    QString helperName_;
    QStringList notes_;
    UpdatePackageVerifier::MakerRevocationList revocation_;
    std::unique_ptr<QTemporaryDir> folder_;
};
