#pragma once

#include <QLatin1StringView>
#include <QString>

// The per-user install at the top of the user's data folder: the program with its helper in current/, the
// updater beside it, the downloaded packages, and the folders the updater swaps current/ with.
namespace PerUserInstall {

inline constexpr char kProgramFolder[] = "current";
inline constexpr char kUpdater[] = "Update";
inline constexpr char kPackagesFolder[] = "packages";
inline constexpr char kNextFolder[] = "next";
inline constexpr char kPreviousFolder[] = "previous";

// True for a name at the top of the data folder that belongs to the install rather than to the person.
inline bool isInstallEntry(const QString& name) {
    for (const char* entry : {kProgramFolder, kUpdater, kPackagesFolder, kNextFolder, kPreviousFolder})
        if (name == QLatin1StringView(entry)) return true;
    return false;
}

}  // namespace PerUserInstall
