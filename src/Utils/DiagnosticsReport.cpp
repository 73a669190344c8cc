/*
 * Runs diagnostic commands and reads system files, and appends the results as titled sections to a
 * text report. Commands go through runCommand, which applies a time limit and keeps standard error
 * apart; sections end up in appendToReport, which opens and closes the file for one section at a
 * time. Failures do not reach the caller of the append functions: they become text in the report,
 * a warning, or both.
 */
#include "Utils/DiagnosticsReport.h"

#include <QDebug>
#include <QFile>
#include <QtGlobal>
#include <chrono>
#include <string>
#include <vector>

#include "Os/CommandRunner.h"
#include "Os/SystemToolPath.h"

namespace {

constexpr std::chrono::milliseconds kReportCommandTimeoutMs{60000};
constexpr std::chrono::milliseconds kCaptureCommandTimeoutMs{30000};

// The system tools live in sbin folders that a desktop session's PATH often lacks; they are run from where the
// system installed them, and anything else by its name.
Os::CommandResult runCommand(const QString& program, const QStringList& arguments, std::chrono::milliseconds timeout) {
    const std::string systemTool = Os::SystemToolPath::resolve(program.toStdString());
    // The arguments stay separate elements, so one that contains blanks is not split here.
    std::vector<std::string> argv{systemTool.empty() ? program.toStdString() : systemTool};
    for (const QString& argument : arguments) argv.push_back(argument.toStdString());
    Os::CommandOptions options;
    options.timeout = timeout;
    options.separateErrorOutput = true;
    return Os::CommandRunner::run(argv, options);
}

// Says that the command ran to its end, whatever its exit code; that code means nothing when the
// start failed or the time ran out.
bool finished(const Os::CommandResult& result) { return result.started && !result.timedOut; }

// Keeps the next heading or exit code at the start of a line; an empty text becomes one line
// break.
QString withTrailingLineBreak(QString text) {
    if (!text.endsWith(QLatin1Char('\n'))) text += QLatin1Char('\n');
    return text;
}

// Creates the file if needed but not its folder. When it cannot be opened, the section is dropped
// with a warning and later sections try again.
void appendToReport(const QString& filePath, const QString& text) {
    QFile file(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        qWarning().noquote()
            << QStringLiteral("Unable to open diagnostics file %1: %2").arg(filePath, file.errorString());
        return;
    }
    file.write(text.toUtf8());
}

}  // namespace

void DiagnosticsReport::appendCommandReport(const QString& filePath, const QString& title, const QString& program,
                                            const QStringList& arguments) {
    // Joined for reading: no quotes are added, so an argument with blanks looks like several in
    // the report.
    const QString commandLine = arguments.isEmpty() ? program : program + QLatin1Char(' ') + arguments.join(' ');
    QString report = QStringLiteral("===== %1 =====\nCommand: %2\n").arg(title, commandLine);

    const Os::CommandResult result = runCommand(program, arguments, kReportCommandTimeoutMs);
    // Added before the result is judged, so whatever output a timed-out command left in the result
    // still appears above the failure line.
    const QString output = QString::fromLocal8Bit(result.output);
    if (!output.isEmpty()) report += withTrailingLineBreak(output);
    const QString errorOutput = QString::fromLocal8Bit(result.errorOutput);
    if (!errorOutput.isEmpty()) report += QStringLiteral("[stderr]\n") + withTrailingLineBreak(errorOutput);
    if (finished(result)) {
        report += QStringLiteral("Exit code: %1\n").arg(result.exitCode);
        appendToReport(filePath, report + QLatin1Char('\n'));
        // A non-zero exit code still makes a complete section, with the code in it; the warning
        // comes on top.
        if (!result.succeeded()) {
            qWarning().noquote() << QStringLiteral("Diagnostics command returned non-zero exit code (%1): %2 %3")
                                        .arg(result.exitCode)
                                        .arg(program, arguments.join(' '));
        }
        return;
    }
    const QString errorText = QString::fromStdString(result.error.empty() ? result.describe() : result.error);
    appendToReport(filePath, report + QStringLiteral("Command failed: %1\n\n").arg(errorText));
    qWarning().noquote() << QStringLiteral("Diagnostics command timed out or failed: %1 %2 (%3)")
                                .arg(program, arguments.join(' '), errorText);
}

QString DiagnosticsReport::captureCommandOutput(const QString& program, const QStringList& arguments) {
    const Os::CommandResult result = runCommand(program, arguments, kCaptureCommandTimeoutMs);
    if (!finished(result)) return {};
    // Falls back to standard error when standard output is empty. A command that finished without
    // printing anything returns the same empty text as one that failed, so callers cannot tell the
    // two apart.
    return QString::fromLocal8Bit(result.output.empty() ? result.errorOutput : result.output);
}

std::optional<QString> DiagnosticsReport::readSystemFile(const QString& sourcePath, QString& whyNot) {
    QFile file(sourcePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        whyNot = file.errorString();
        return std::nullopt;
    }
    const QByteArray content = file.readAll();
    // readAll returns the bytes it got even when reading broke off, so without this check partial
    // content would pass for the whole file.
    if (file.error() != QFileDevice::NoError) {
        whyNot = file.errorString();
        return std::nullopt;
    }
    return QString::fromLocal8Bit(content);
}

void DiagnosticsReport::appendFileReport(const QString& filePath, const QString& title, const QString& sourcePath,
                                         const QString& noteWhenUnreadable) {
    QString whyNot;
    const std::optional<QString> content = readSystemFile(sourcePath, whyNot);
    // The reason is set exactly when there is no content, so a failed read gives the note followed
    // by the reason in parentheses, under the same title and file line.
    appendTextReport(filePath, title,
                     QStringLiteral("File: %1\n").arg(sourcePath) +
                         (content ? *content : QStringLiteral("%1 (%2)").arg(noteWhenUnreadable, whyNot)));
}

void DiagnosticsReport::appendTextReport(const QString& filePath, const QString& title, const QString& text) {
    // The added line break leaves a blank line between sections: title T and text "a" give the
    // heading, "a" and an empty line.
    appendToReport(filePath,
                   QStringLiteral("===== %1 =====\n").arg(title) + withTrailingLineBreak(text) + QLatin1Char('\n'));
}
