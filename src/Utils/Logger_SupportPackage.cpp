// The Logger's support-package entry points; the package itself is SupportLogPackage's job.
#include "Utils/Logger.h"
#include "Utils/SupportLogPackage.h"

// Forwards each call to SupportLogPackage with its arguments unchanged and no state of its own, so
// the packagePath reference is still the caller's variable, and whatever SupportLogPackage writes
// to it or returns reaches the caller as it is.
QString Logger::runtimeConfigReport() { return SupportLogPackage::runtimeConfigReport(); }

bool Logger::packageLogsForSupport(QString& packagePath, bool includeSystemInfo,
                                   const PackageProgressCallback& progress, bool unused, PackageDestination destination,
                                   const QString& runtimeConfigReport) {
    return SupportLogPackage::packageLogsForSupport(packagePath, includeSystemInfo, progress, unused, destination,
                                                    runtimeConfigReport);
}

void Logger::removeTemporaryLogPackage(const QString& packagePath) {
    SupportLogPackage::removeTemporaryLogPackage(packagePath);
}
