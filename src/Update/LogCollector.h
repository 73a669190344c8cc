#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// Gathers the program's recent log files into one zip archive for a crash report. Works on copies, so
// the logger keeps writing while the archive is made; the copies are redacted before they are packed.
class LogCollector {
public:
    static QStringList collectLogFiles(const QDateTime& since);
    static QString createLogPackage(const QStringList& files, const QString& errorTypeLabel);
    static void cleanupLogPackage(const QString& packagePath);

    static QStringList filterModifiedSince(const QStringList& files, const QDateTime& since);
    static bool copyLogFilesTo(const QStringList& files, const QString& folder);
    static bool zipDirectory(const QString& folder, const QString& archivePath);
    static QDateTime fileModificationTime(const QString& path);
};
