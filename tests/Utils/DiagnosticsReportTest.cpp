#include <gtest/gtest.h>

#include <QFile>
#include <QList>
#include <QTemporaryDir>

#include "Utils/DiagnosticsReport.h"

namespace {

QList<QtMsgType>* noted = nullptr;
void noteLevel(QtMsgType type, const QMessageLogContext&, const QString&) { noted->append(type); }

QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

// A section ends with its exit code, and with its note only when the command ran and failed.
TEST(DiagnosticsReportTest, SectionsKeepStandardErrorApartAndEndWithTheExitCode) {
    const QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString report = directory.filePath(QStringLiteral("network.txt"));
    QList<QtMsgType> levels;
    noted = &levels;
    const QtMessageHandler previous = qInstallMessageHandler(noteLevel);

    DiagnosticsReport::appendCommandReport(report, QStringLiteral("both"), QStringLiteral("sh"),
                                           {QStringLiteral("-c"), QStringLiteral("echo out; printf err >&2; exit 3")},
                                           QStringLiteral("Not shown: what only root may read."));
    DiagnosticsReport::appendCommandReport(report, QStringLiteral("quiet"), QStringLiteral("true"), {},
                                           QStringLiteral("said only when the command fails"));
    DiagnosticsReport::appendCommandReport(report, QStringLiteral("missing"),
                                           QStringLiteral("quillmere-no-such-program"), {});
    qInstallMessageHandler(previous);
    // A command that failed or could not start is a warning, each; one that succeeded says nothing.
    EXPECT_EQ(levels, (QList<QtMsgType>{QtWarningMsg, QtWarningMsg}));

    EXPECT_EQ(readAll(report).toStdString(),
              "===== both =====\n"
              "Command: sh -c echo out; printf err >&2; exit 3\n"
              "out\n"
              "[stderr]\n"
              "err\n"
              "Exit code: 3\n"
              "Not shown: what only root may read.\n\n"
              "===== quiet =====\n"
              "Command: true\n"
              "Exit code: 0\n\n"
              "===== missing =====\n"
              "Command: quillmere-no-such-program\n"
              "Command failed: quillmere-no-such-program: No such file or directory\n\n");
}

TEST(DiagnosticsReportTest, CapturedOutputIsStandardErrorOnlyWhenStandardOutputIsEmpty) {
    EXPECT_EQ(DiagnosticsReport::captureCommandOutput(QStringLiteral("sh"),
                                                      {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2")}),
              QStringLiteral("out\n"));
    EXPECT_EQ(DiagnosticsReport::captureCommandOutput(QStringLiteral("sh"),
                                                      {QStringLiteral("-c"), QStringLiteral("echo err >&2")}),
              QStringLiteral("err\n"));
    EXPECT_EQ(DiagnosticsReport::captureCommandOutput(QStringLiteral("quillmere-no-such-program"), {}), QString());
}

}  // namespace
