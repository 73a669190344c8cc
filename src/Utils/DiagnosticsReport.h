#pragma once

#include <QString>
#include <QStringList>

// Runs the system's diagnostic commands for a support package and writes what they print.
class DiagnosticsReport {
public:
    // Appends one titled section with the command line, its output and its exit code (or why it failed).
    static void appendCommandReport(const QString& filePath, const QString& title, const QString& program,
                                    const QStringList& arguments);
    // The command's output, or an empty text when it did not finish in time or could not start.
    static QString captureCommandOutput(const QString& program, const QStringList& arguments);
};
