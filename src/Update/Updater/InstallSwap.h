#pragma once

#include <QString>
#include <functional>

// Replaces the program of a per-user install (ROOT/current/, the updater at ROOT/Update) with the content of a
// package, so that ROOT/current/ is always one complete version: the package is unpacked and checked in
// ROOT/next/, the two folders are exchanged in one atomic rename, and the old version is kept in
// ROOT/previous/ (the old updater as ROOT/Update.previous) while the new one is on trial (UpdateTrial). Each
// step returns an empty text or what went wrong.
class InstallSwap {
public:
    // Called after each named step; the updater's fault injection stops the process there.
    using StepHook = std::function<void(const QString& step)>;

    explicit InstallSwap(QString root, StepHook afterStep = {});

    QString currentFolder() const;
    QString previousFolder() const;
    QString nextFolder() const;
    QString updaterPath() const;
    QString previousUpdaterPath() const;
    // The maker's revocation list in force for this install's checks.
    QString revocationListPath() const;

    // Removes what an interrupted run or an earlier update left beside current/.
    QString removeLeftovers();
    // Unpacks the package into next/ and checks it as the download was checked (signatures, the signed list of
    // files, the program's version); a newer revocation list it ships is kept as the one in force. revocationNote
    // (may be null) says when the kept list was damaged and only the pinned serials were in force.
    QString stage(const QString& packagePath, const QString& expectedVersion, QString* revocationNote = nullptr);
    // Puts version on trial, then next/current becomes current/ and the old current/ becomes previous/.
    QString exchange(const QString& version);
    // The package's updater replaces this one, which is kept as Update.previous; the work folder goes.
    QString installUpdater();
    // The old version becomes current/ again, with its updater; the failed version is dropped, the trial ends.
    QString rollBack();

private:
    void reached(const QString& step) const;

    QString root_;
    StepHook afterStep_;
};
