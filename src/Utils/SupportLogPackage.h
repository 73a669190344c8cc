#pragma once

#include <QDateTime>
#include <QString>
#include <functional>

#include "Utils/Logger.h"

// Packs everything support needs into one redacted zip file: the program's and the helper's logs, a copy
// of the program's data folder without keys, a settings dump with secrets hidden, the active tunnel's
// runtime configuration and, on request, the system's diagnostics. Long-running: call it on a worker thread.
// Callers use the Logger's entry points of the same names.
class SupportLogPackage {
public:
    using PackageDestination = Logger::PackageDestination;
    using ProgressCallback = Logger::PackageProgressCallback;

    static constexpr int kStaleReportFolderAgeDays = 1;

    // The MainApp's runtime configuration export, or why there is none. Call it on the GUI thread, which owns the
    // state it reads, and hand the text to packageLogsForSupport.
    static QString runtimeConfigReport();
    static bool packageLogsForSupport(QString& packagePath, bool includeSystemInfo, const ProgressCallback& progress,
                                      bool unused, PackageDestination destination, const QString& runtimeConfigReport);
    // Removes the package's own folder, but only when that folder lies directly in logReportsDirectory().
    static void removeTemporaryLogPackage(const QString& packagePath);

    static QString logReportsDirectory();
    static QString temporaryPackageDirectory(const QString& packagePath);
    // Removes the report folders directly in the root that were last changed before the cut-off.
    static void removeStaleReportFolders(const QDateTime& cutOff);
};
