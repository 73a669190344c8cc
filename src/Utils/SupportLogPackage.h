#pragma once

#include <QDateTime>
#include <QString>
#include <functional>

// Packs everything support needs into one redacted zip file: the program's and the helper's logs, a copy
// of the program's data folder without keys, a settings dump with secrets hidden, the active tunnel's
// runtime configuration and, on request, the system's diagnostics. Long-running: call it on a worker thread.
class SupportLogPackage {
public:
    enum PackageDestination {
        Desktop = 0,
        LogReports = 1,  // a new folder of its own inside logReportsDirectory()
    };
    using ProgressCallback = std::function<void(int percent, const QString& text)>;

    static constexpr int kStaleReportFolderAgeDays = 1;

    static bool packageLogsForSupport(QString& packagePath, bool includeSystemInfo, const ProgressCallback& progress,
                                      bool unused, PackageDestination destination);
    // Removes the package's own folder, but only when that folder lies directly in logReportsDirectory().
    static void removeTemporaryLogPackage(const QString& packagePath);

    static QString logReportsDirectory();
    static QString temporaryPackageDirectory(const QString& packagePath);
    // Removes the report folders directly in the root that were last changed before the cut-off.
    static void removeStaleReportFolders(const QDateTime& cutOff);
};
