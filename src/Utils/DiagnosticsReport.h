#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// Runs the system's diagnostic commands for a support package and writes what they print, or what a system file
// holds.
class DiagnosticsReport {
public:
    // Appends one titled section with the command line, its output and its exit code (or why it failed); a command
    // that failed is a warning.
    static void appendCommandReport(const QString& filePath, const QString& title, const QString& program,
                                    const QStringList& arguments);
    // The command's output, or an empty text when it did not finish in time or could not start.
    static QString captureCommandOutput(const QString& program, const QStringList& arguments);
    // Appends one titled section with the file's content; a file that cannot be read gets the note with the reason
    // instead: for a part the system may lack, that is no failure of the package.
    static void appendFileReport(const QString& filePath, const QString& title, const QString& sourcePath,
                                 const QString& noteWhenUnreadable);
    // The file's content (a file of /proc, whose size reads as 0), or nothing with the reason in whyNot.
    static std::optional<QString> readSystemFile(const QString& sourcePath, QString& whyNot);
    // Appends one titled section holding the text as it is.
    static void appendTextReport(const QString& filePath, const QString& title, const QString& text);
};
