#pragma once

#include <QString>
#include <QStringList>

// Runs the system's diagnostic commands for a support package and writes what they print.
class DiagnosticsReport {
public:
    // Appends one titled section with the command line, its output and its exit code (or why it failed); a
    // command that ran and failed gets the note after its exit code, saying what the section lacks and why.
    static void appendCommandReport(const QString& filePath, const QString& title, const QString& program,
                                    const QStringList& arguments, const QString& noteWhenFailed = {});
    // The command's output, or an empty text when it did not finish in time or could not start.
    static QString captureCommandOutput(const QString& program, const QStringList& arguments);
};
