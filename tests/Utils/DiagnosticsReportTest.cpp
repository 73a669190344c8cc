/*
 * Builds diagnostics reports in a temporary directory and compares them, mostly whole, with the
 * expected text. The sections come from commands, from files and from the helper's logs, and each
 * call appends to the report it is given. A message handler installed for the length of a test
 * collects log levels, which shows what counts as a failure: a command that fails warns, while a
 * missing file or an unreadable rule set is only explained in the report. The commands are real
 * ones, run through sh and true.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QList>
#include <QTemporaryDir>

#include "Utils/DiagnosticsReport.h"
#include "Utils/FirewallReport.h"

namespace {

// Qt's message handler is a plain function and cannot carry an object, so it finds its list
// through this pointer. It is set while a NotedLevels lives; two at once would share it, and the
// first to go would clear it for both.
QList<QtMsgType>* noted = nullptr;
void noteLevel(QtMsgType type, const QMessageLogContext&, const QString&) { noted->append(type); }

// Gives an empty string when the file cannot be opened, so a report that was never written fails
// the comparison instead of ending the test.
QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

// Records the level of every message logged while it lives.
class NotedLevels {
public:
    NotedLevels() : previous(qInstallMessageHandler(noteLevel)) { noted = &levels; }
    ~NotedLevels() {
        // The old handler goes back first: noteLevel follows the pointer without a check, so it
        // must be out of use before the pointer is cleared.
        qInstallMessageHandler(previous);
        noted = nullptr;
    }
    // In the order of logging, so a test can compare the whole list.
    QList<QtMsgType> levels;

private:
    QtMessageHandler previous;
};

// A section ends with its exit code.
TEST(DiagnosticsReportTest, SectionsKeepStandardErrorApartAndEndWithTheExitCode) {
    const QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString report = directory.filePath(QStringLiteral("network.txt"));
    // Inside the test this name hides the pointer above, which the handler keeps using.
    NotedLevels noted;

    // The command writes to both streams and exits with 3. Its "err" has no line end, yet the
    // report must still start the exit code on a new line.
    DiagnosticsReport::appendCommandReport(report, QStringLiteral("both"), QStringLiteral("sh"),
                                           {QStringLiteral("-c"), QStringLiteral("echo out; printf err >&2; exit 3")});
    DiagnosticsReport::appendCommandReport(report, QStringLiteral("quiet"), QStringLiteral("true"), {});
    DiagnosticsReport::appendCommandReport(report, QStringLiteral("missing"),
                                           QStringLiteral("quillmere-no-such-program"), {});
    // A command that failed or could not start is a warning, each; one that succeeded says nothing.
    EXPECT_EQ(noted.levels, (QList<QtMsgType>{QtWarningMsg, QtWarningMsg}));

    // The whole file is compared, so order and blank lines count too. The [stderr] heading appears
    // only where there was such output, and a program that could not start gets a "Command failed"
    // line in place of an exit code.
    EXPECT_EQ(readAll(report).toStdString(),
              "===== both =====\n"
              "Command: sh -c echo out; printf err >&2; exit 3\n"
              "out\n"
              "[stderr]\n"
              "err\n"
              "Exit code: 3\n\n"
              "===== quiet =====\n"
              "Command: true\n"
              "Exit code: 0\n\n"
              "===== missing =====\n"
              "Command: quillmere-no-such-program\n"
              "Command failed: quillmere-no-such-program: No such file or directory\n\n");
}

// A file the system may lack (/proc/modules in a container) is said to be missing, with why, and is no failure.
TEST(DiagnosticsReportTest, AFileSectionHoldsTheFileOrSaysWhyNotWithoutAWarning) {
    const QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString report = directory.filePath(QStringLiteral("system.txt"));
    const QString modules = directory.filePath(QStringLiteral("modules"));
    QFile source(modules);
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write("wireguard 114688 0 - Live 0x0000000000000000\n");
    // Closing flushes the line to disk before the report reads the file through its path.
    source.close();
    NotedLevels noted;

    DiagnosticsReport::appendFileReport(report, QStringLiteral("Loaded kernel modules"), modules,
                                        QStringLiteral("Not available"));
    // The last argument is the text for a file that cannot be read. The report adds the system's
    // reason in parentheses; for the readable file above, the text is not used.
    DiagnosticsReport::appendFileReport(report, QStringLiteral("Gone"), directory.filePath(QStringLiteral("gone")),
                                        QStringLiteral("Not available: the loaded kernel modules cannot be read here"));
    EXPECT_TRUE(noted.levels.isEmpty());
    EXPECT_EQ(readAll(report).toStdString(),
              "===== Loaded kernel modules =====\n"
              "File: " +
                  modules.toStdString() +
                  "\n"
                  "wireguard 114688 0 - Live 0x0000000000000000\n\n"
                  "===== Gone =====\n"
                  "File: " +
                  directory.filePath(QStringLiteral("gone")).toStdString() +
                  "\n"
                  "Not available: the loaded kernel modules cannot be read here (No such file or directory)\n\n");
}

// nft refuses a user: a user's firewall part holds the rules the helper's logs record, oldest first, and how an
// administrator shows the rest; nothing in it is a failure.
TEST(DiagnosticsReportTest, AUsersFirewallPartHoldsTheHelpersRulesAndHowRootSeesTheRest) {
    const QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    // Writes one log and returns its full path. The file closes when the lambda returns, so the
    // content is complete before the report reads it.
    const auto writeLog = [&](const char* name, const char* content) {
        QFile log(directory.filePath(QLatin1String(name)));
        EXPECT_TRUE(log.open(QIODevice::WriteOnly));
        log.write(content);
        return log.fileName();
    };
    // Of these two lines the report keeps the first; the one on configuring the interface is no
    // firewall or NAT rule.
    const QString older = writeLog("quillmere_helper_1.log",
                                   "[INFO] Creating inbound firewall rule with command: nft -f - with: add rule inet "
                                   "quillmere input udp dport 51820 accept\n"
                                   "[INFO] Configuring interface: utun0\n");
    // The removal of a rule is kept as well as its creation, and the DNS line is dropped.
    const QString newer = writeLog("quillmere_helper_2.log",
                                   "[DEBUG] Executing: nft -f - with: add rule ip quillmere_nat postrouting ip saddr "
                                   "100.100.0.0/16 masquerade\n"
                                   "[INFO] Removed the kernel NAT rule of 100.100.0.0/16.\n"
                                   "[INFO] Tunnel DNS set on utun0\n");
    const QString report = directory.filePath(QStringLiteral("firewall.txt"));
    NotedLevels noted;

    // The newer log is passed first, but the report must show the older one first. The user id
    // 65534 comes out by name, as "the user nobody".
    FirewallReport::append(report, 65534, {newer, older});
    EXPECT_TRUE(noted.levels.isEmpty());
    EXPECT_EQ(readAll(report).toStdString(),
              "===== Firewall and NAT rules of Quillmere's helper, from its logs =====\n"
              "[INFO] Creating inbound firewall rule with command: nft -f - with: add rule inet quillmere input udp "
              "dport 51820 accept\n"
              "[DEBUG] Executing: nft -f - with: add rule ip quillmere_nat postrouting ip saddr 100.100.0.0/16 "
              "masquerade\n"
              "[INFO] Removed the kernel NAT rule of 100.100.0.0/16.\n\n"
              "===== This computer's other firewall rules =====\n"
              "Not shown: only root may read them, and this package was made by the user nobody; an administrator "
              "shows them with \"sudo nft list ruleset\".\n\n");

    // With no logs at all the report says so in a sentence, and this too logs nothing.
    const QString withoutLogs = directory.filePath(QStringLiteral("without-logs.txt"));
    FirewallReport::append(withoutLogs, 65534, {});
    EXPECT_TRUE(readAll(withoutLogs).contains(QStringLiteral("The helper's logs record no firewall or NAT rule.")));
    EXPECT_TRUE(noted.levels.isEmpty());
}

TEST(DiagnosticsReportTest, CapturedOutputIsStandardErrorOnlyWhenStandardOutputIsEmpty) {
    // Standard output wins when there is any: "err" is dropped here, and the next call returns it
    // only because nothing else was written.
    EXPECT_EQ(DiagnosticsReport::captureCommandOutput(QStringLiteral("sh"),
                                                      {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2")}),
              QStringLiteral("out\n"));
    EXPECT_EQ(DiagnosticsReport::captureCommandOutput(QStringLiteral("sh"),
                                                      {QStringLiteral("-c"), QStringLiteral("echo err >&2")}),
              QStringLiteral("err\n"));
    // A program that cannot start gives an empty string, the same as one that prints nothing.
    EXPECT_EQ(DiagnosticsReport::captureCommandOutput(QStringLiteral("quillmere-no-such-program"), {}), QString());
}

}  // namespace
