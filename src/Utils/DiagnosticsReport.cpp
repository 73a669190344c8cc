#include "Utils/DiagnosticsReport.h"

#include <QDebug>
#include <QFile>
#include <QTextStream>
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
    std::vector<std::string> argv{systemTool.empty() ? program.toStdString() : systemTool};
    for (const QString& argument : arguments) argv.push_back(argument.toStdString());
    Os::CommandOptions options;
    options.timeout = timeout;
    options.separateErrorOutput = true;
    return Os::CommandRunner::run(argv, options);
}

bool finished(const Os::CommandResult& result) { return result.started && !result.timedOut; }

QString withTrailingLineBreak(QString text) {
    if (!text.endsWith(QLatin1Char('\n'))) text += QLatin1Char('\n');
    return text;
}

}  // namespace

void DiagnosticsReport::appendCommandReport(const QString& filePath, const QString& title, const QString& program,
                                            const QStringList& arguments, const QString& noteWhenFailed) {
    QFile file(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        qWarning().noquote()
            << QStringLiteral("Unable to open diagnostics file %1: %2").arg(filePath, file.errorString());
        return;
    }
    const QString commandLine = arguments.isEmpty() ? program : program + QLatin1Char(' ') + arguments.join(' ');
    QTextStream out(&file);
    out << "===== " << title << " =====\n";
    out << "Command: " << commandLine << "\n";

    const Os::CommandResult result = runCommand(program, arguments, kReportCommandTimeoutMs);
    const QString output = QString::fromLocal8Bit(result.output);
    if (!output.isEmpty()) out << withTrailingLineBreak(output);
    const QString errorOutput = QString::fromLocal8Bit(result.errorOutput);
    if (!errorOutput.isEmpty()) out << "[stderr]\n" << withTrailingLineBreak(errorOutput);
    if (finished(result)) {
        out << "Exit code: " << result.exitCode << "\n";
        if (!result.succeeded() && !noteWhenFailed.isEmpty()) out << withTrailingLineBreak(noteWhenFailed);
        out << "\n";
        if (!result.succeeded()) {
            qWarning().noquote() << QStringLiteral("Diagnostics command returned non-zero exit code (%1): %2 %3")
                                        .arg(result.exitCode)
                                        .arg(program, arguments.join(' '));
        }
        return;
    }
    const QString errorText = QString::fromStdString(result.error.empty() ? result.describe() : result.error);
    out << "Command failed: " << errorText << "\n\n";
    qWarning().noquote() << QStringLiteral("Diagnostics command timed out or failed: %1 %2 (%3)")
                                .arg(program, arguments.join(' '), errorText);
}

QString DiagnosticsReport::captureCommandOutput(const QString& program, const QStringList& arguments) {
    const Os::CommandResult result = runCommand(program, arguments, kCaptureCommandTimeoutMs);
    if (!finished(result)) return {};
    return QString::fromLocal8Bit(result.output.empty() ? result.errorOutput : result.output);
}
