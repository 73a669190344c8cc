// The Logger's support-package entry points; the package itself is SupportLogPackage's job.
#include "Utils/Logger.h"
#include "Utils/SupportLogPackage.h"

bool Logger::packageLogsForSupport(QString& packagePath, bool includeSystemInfo,
                                   const PackageProgressCallback& progress, bool unused,
                                   PackageDestination destination) {
    return SupportLogPackage::packageLogsForSupport(packagePath, includeSystemInfo, progress, unused, destination);
}

void Logger::removeTemporaryLogPackage(const QString& packagePath) {
    SupportLogPackage::removeTemporaryLogPackage(packagePath);
}
