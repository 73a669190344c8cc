// The log collection dialog against the program's real logger and support packager in an isolated home:
// the list and its details, and the package built on the desktop with its progress, clipboard and folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QThread>
#include <optional>

#include "../ScreenPixels.h"
#include "DialogControls.h"
#include "FileUrlRecorder.h"
#include "ModalBoxCatcher.h"
#include "UI/Dialogs/LogCollectionDialog.h"
#include "UI/Theme/ThemeManager.h"
#include "Utils/Logger.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

// ASSERT_TRUE in a void helper returns from the helper alone, so a failure here is recorded but
// the calling test runs on and then fails on its list as well. Each line, the last one included,
// ends with a line feed.
void writeLog(const QString& path, const QStringList& lines, const QDateTime& modified) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Text));
    file.write(lines.join('\n').toUtf8() + '\n');
    file.close();
    // Closing first puts the buffered text on disk, since a write after the time was set would
    // move it to now again. ReadWrite keeps the content where WriteOnly would empty the file, and
    // setFileTime needs an open file.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
}

// Stands in for the program's state: the tunnel the GUI thread changes, and the thread each export ran on.
class TunnelState : public QObject {
    Q_OBJECT
public:
    // Q_INVOKABLE lets the method be called by name through the meta-object, which is needed
    // because the object is handed over as a plain QObject pointer. The calling thread is noted on
    // each call, so the list also counts the calls.
    Q_INVOKABLE QString exportRuntimeConfig() {
        exportThreads << QThread::currentThread();
        return QStringLiteral("Active tunnel: %1\n").arg(tunnel);
    }
    QString tunnel;
    QList<QThread*> exportThreads;
};

// A desktop icon theme of two icons, one colour each, in force while the fixture lives.
class TwoIconTheme {
public:
    // The search paths and theme name in force are saved in the initialiser list, before the body
    // replaces them, so that the destructor can put them back.
    TwoIconTheme() : searchPaths(QIcon::themeSearchPaths()), themeName(QIcon::themeName()) {
        QDir root(folder.path());
        root.mkpath("fixture/16x16/apps");
        QFile index(root.filePath("fixture/index.theme"));
        if (index.open(QIODevice::WriteOnly)) {
            // The index has to name the folder 16x16/apps, as an icon theme is searched through
            // the directories its index lists. Size 16 matches both the images drawn below and the
            // pixmap size asked for in colourOf.
            index.write("[Icon Theme]\nName=fixture\nDirectories=16x16/apps\n\n[16x16/apps]\nSize=16\nType=Fixed\n");
        }
        const std::pair<const char*, Qt::GlobalColor> icons[] = {{"emblem-system", Qt::red},
                                                                 {"text-x-generic", Qt::blue}};
        for (const auto& [name, colour] : icons) {
            QImage image(16, 16, QImage::Format_ARGB32);
            image.fill(colour);
            image.save(root.filePath(QStringLiteral("fixture/16x16/apps/%1.png").arg(name)));
        }
        // The paths are replaced, not extended, so an installed theme that also has one of these
        // two icons cannot supply a different colour.
        QIcon::setThemeSearchPaths({folder.path()});
        QIcon::setThemeName("fixture");
    }
    // The settings go back before the members are destroyed, so the icon search no longer points
    // at the temporary folder when that folder is removed.
    ~TwoIconTheme() {
        QIcon::setThemeName(themeName);
        QIcon::setThemeSearchPaths(searchPaths);
    }
    // Each image is filled with one colour, so a single pixel from the middle tells which of the
    // two icons was used.
    static QRgb colourOf(const QIcon& icon) { return icon.pixmap(16).toImage().pixel(8, 8); }

private:
    QTemporaryDir folder;
    QStringList searchPaths;
    QString themeName;
};

class LogCollectionDialogTest : public testing::Test {
protected:
    // The environment is built for each test and dropped after it. Dialogs are locals of the test
    // body, so they are gone before TearDown takes their home away.
    void SetUp() override { environment.emplace(); }
    void TearDown() override { environment.reset(); }

    // The location is asked for on each call and not kept, because one test redirects the desktop
    // while it runs.
    QString desktop() const { return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation); }

    std::optional<IsolatedAppEnvironment> environment;
};

// Three logs are dated one, two and three hours back, and a fourth row that this test does not
// write is expected ahead of them. The rows are then selected in turn, so the details pane is
// checked against the file behind each one.
TEST_F(LogCollectionDialogTest, ListsTheLogsNewestFirstWithTheirDetails) {
    const QDateTime now = QDateTime::currentDateTime();
    const QString mainLogs = Logger::getMainLogDirectory();
    const QString helperLogs = Logger::getHelperLogDirectory();
    // Ten other lines push the type to the eleventh. The row is expected to say "Unknown", which
    // pins down that the type is looked for near the top of a log and not through the whole file.
    QStringList tenLinesThenType;
    for (int line = 0; line < 10; ++line) tenLinesThenType << QString("line %1").arg(line);
    tenLinesThenType << "Process Type: Helper Service";
    // The extra blanks around the type must not reach the details, where plain "Main Application"
    // is expected.
    writeLog(mainLogs + "/quillmere-older.log", {"Started", "Version 1.2.3", "Process Type:  Main Application  "},
             now.addSecs(-3600));
    writeLog(helperLogs + "/quillmere_helper_1.log", tenLinesThenType, now.addSecs(-7200));
    // The capital H matters: the icon check expects this name to be treated as an ordinary log,
    // although the word is there.
    writeLog(mainLogs + "/Helper-notes.log", {"Process Type: Notes"}, now.addSecs(-10800));

    FileUrlRecorder viewer;
    // The theme has to be in force before the dialog is built, since the dialog fills its list
    // with icons while it is constructed.
    const TwoIconTheme icons;
    LogCollectionDialog dialog;
    auto* list = dialog.findChild<QListWidget*>();
    auto* details = dialog.findChild<QTextEdit*>();
    QStringList names;
    for (int row = 0; row < list->count(); ++row) names << list->item(row)->text();
    ASSERT_EQ(names.size(), 4) << names.join(',').toStdString();
    EXPECT_EQ(names.mid(1), QStringList({"quillmere-older.log", "quillmere_helper_1.log", "Helper-notes.log"}));
    EXPECT_EQ(list->currentRow(), 0) << "the newest log is selected and shown";
    EXPECT_TRUE(details->toPlainText().startsWith("File: " + names.first())) << details->toPlainText().toStdString();

    // Only a name with "helper" in lower case gets the helper's icon.
    const auto iconOf = [&](int row) { return TwoIconTheme::colourOf(list->item(row)->icon()); };
    EXPECT_EQ(iconOf(2), QColor(Qt::red).rgb());
    EXPECT_EQ(iconOf(1), QColor(Qt::blue).rgb());
    EXPECT_EQ(iconOf(3), QColor(Qt::blue).rgb());

    struct Row {
        int row;
        QString type;
    };
    for (const Row& each : {Row{1, "Main Application"}, Row{2, "Unknown"}, Row{3, "Notes"}}) {
        SCOPED_TRACE(names.at(each.row).toStdString());
        list->setCurrentRow(each.row);
        const QListWidgetItem* item = list->item(each.row);
        // The item's text is just the file name, so the path is taken from the item's user data.
        const QFileInfo file(item->data(Qt::UserRole).toString());
        const QString modified = file.lastModified().toString("yyyy-MM-dd hh:mm:ss");
        // Sizes are in units of 1024 bytes with one decimal: quillmere-older.log holds 8 + 14 + 34
        // = 56 bytes, which is 0.05 and shows as "0.1", while the 20 bytes of Helper-notes.log
        // show as "0.0".
        const QString size = QString::number(file.size() / 1024.0, 'f', 1);
        EXPECT_EQ(details->toPlainText(),
                  QString("File: %1\nType: %2\nSize: %3 KB\nModified: %4\nPath: %5")
                      .arg(file.fileName(), each.type, size, modified, file.absoluteFilePath()));
        EXPECT_EQ(item->toolTip(),
                  QString("Path: %1\nModified: %2\nSize: %3 KB").arg(file.absoluteFilePath(), modified, size));
    }

    // The loop above ended on row 3, so that row is the selected one and its file is the one to be
    // opened.
    button(dialog, "View Log")->click();
    EXPECT_EQ(viewer.opened, QStringList{mainLogs + "/Helper-notes.log"});

    // The file goes while its row stays. Row 3 is current at this point, so choosing row 1 is a
    // real change of selection and makes the dialog look at the missing file.
    QFile::remove(mainLogs + "/quillmere-older.log");
    list->setCurrentRow(1);
    EXPECT_EQ(details->toPlainText(), "Log file not found");
    EXPECT_EQ(list->count(), 4) << "the list is refreshed only when asked";
    button(dialog, "Refresh")->click();
    EXPECT_EQ(list->count(), 3);
}

// The same steps run with the diagnostics box ticked and then unticked. The click starts the work
// and returns at once, so the busy state is checked first and the results after the wait.
TEST_F(LogCollectionDialogTest, BuildsThePackageOnTheDesktopCopiesItsPathAndOpensItsFolder) {
    // Both rounds share one environment and one log file, so the dialog's request line is found
    // once after the first round and twice after the second.
    for (const bool diagnostics : {true, false}) {
        SCOPED_TRACE(diagnostics);
        // Without this the second round would find two packages. It also means that the desktop
        // folder does not exist when the collection starts.
        QDir(desktop()).removeRecursively();
        Logger::info("a line support should read", __FILE__, __LINE__);
        FileUrlRecorder folderOpener;
        ModalBoxCatcher boxes;
        LogCollectionDialog dialog;
        dialog.findChild<QCheckBox*>()->setChecked(diagnostics);
        auto* progress = dialog.findChild<QProgressBar*>();
        QList<int> progressSeen;
        QObject::connect(progress, &QProgressBar::valueChanged, [&](int value) { progressSeen << value; });

        button(dialog, "Collect Logs")->click();
        EXPECT_FALSE(button(dialog, "Collect Logs")->isEnabled());
        EXPECT_FALSE(button(dialog, "Refresh")->isEnabled());
        EXPECT_TRUE(button(dialog, "Close")->isEnabled());
        // The dialog is never shown in this test, so isVisible() would be false throughout.
        // isVisibleTo() tells whether the bar would be seen if the dialog were.
        EXPECT_TRUE(progress->isVisibleTo(&dialog));
        // The wait turns the event loop, which the modal box and the catcher's timer both need in
        // order to run.
        ASSERT_TRUE(QTest::qWaitFor([&] { return statusOf(dialog)->text() == "Logs collected"; }, kWaitMs))
            << statusOf(dialog)->text().toStdString();

        const QStringList packages = QDir(desktop()).entryList({"quillmere_logs_*.zip"});
        ASSERT_EQ(packages.size(), 1);
        const QString package = desktop() + "/" + packages.first();
        ASSERT_FALSE(progressSeen.isEmpty());
        EXPECT_EQ(progressSeen.last(), 100);
        // Progress may repeat a value but must not go back: 10, 10, 40 would pass and 40, 10 would
        // not.
        EXPECT_TRUE(std::is_sorted(progressSeen.begin(), progressSeen.end()));
        EXPECT_EQ(boxes.seen, QStringList{"Logs Collected|Logs saved to:\n" + package +
                                          "\n\nThe file path has been copied. Please attach it when contacting "
                                          "support."});
        EXPECT_EQ(QApplication::clipboard()->text(), package);
        EXPECT_EQ(folderOpener.opened, QStringList{desktop()});
        EXPECT_FALSE(progress->isVisibleTo(&dialog));
        EXPECT_TRUE(button(dialog, "Collect Logs")->isEnabled());
        EXPECT_TRUE(button(dialog, "View Log")->isEnabled());

        // The dialog's own line names where it was written.
        EXPECT_EQ(environment->currentLog().count(
                      QRegularExpression(R"(\[LogCollectionDialog\.cpp:\d+\] User requested log collection)")),
                  diagnostics ? 1 : 2);

        // The archive is listed by an outside tool, so its format is checked along with its
        // contents. The current log must be there in both rounds, system_info.json in the ticked
        // round alone.
        const QString listing = runForTest({"bsdtar", "-tf", package});
        EXPECT_TRUE(listing.contains(QFileInfo(Logger::getCurrentLogFilePath()).fileName())) << listing.toStdString();
        EXPECT_EQ(listing.contains("system_info.json"), diagnostics) << listing.toStdString();
    }
}

TEST_F(LogCollectionDialogTest, ADesktopThatCannotTakeThePackageFailsAndLetsTheUserTryAgain) {
    // The desktop names a plain file, so nothing can be written inside it.
    QFile blocker(environment->root() + "/home/blocked");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QFile userDirs(environment->root() + "/config/user-dirs.dirs");
    ASSERT_TRUE(userDirs.open(QIODevice::WriteOnly));
    userDirs.write("XDG_DESKTOP_DIR=\"$HOME/blocked\"\n");
    userDirs.close();
    // This proves that the redirection took effect. Otherwise the package would go to the usual
    // desktop, and the failure expected below would not come.
    ASSERT_EQ(desktop(), blocker.fileName());

    FileUrlRecorder folderOpener;
    ModalBoxCatcher boxes;
    LogCollectionDialog dialog;
    button(dialog, "Collect Logs")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return statusOf(dialog)->text() == "Failed to collect logs"; }, kWaitMs));
    EXPECT_EQ(boxes.seen, QStringList{"Error|Couldn't save logs. Make sure you have permission to write files to "
                                      "your desktop."});
    EXPECT_TRUE(folderOpener.opened.isEmpty());
    // All three buttons must work again after a failure, or the user could not retry without
    // reopening the dialog.
    for (const char* text : {"Collect Logs", "Refresh", "View Log"}) EXPECT_TRUE(button(dialog, text)->isEnabled());
    EXPECT_FALSE(dialog.findChild<QProgressBar*>()->isVisibleTo(&dialog));
}

// Ticked, the box is filled with the accent colour; empty, its edge still shows.
TEST_F(LogCollectionDialogTest, TheDiagnosticsBoxIsSeenInBothThemes) {
    LogCollectionDialog dialog;
    dialog.show();
    auto* box = dialog.findChild<QCheckBox*>();
    ASSERT_NE(box, nullptr);
    ScreenPixels::expectReadableInBothThemes(*box, "Include system diagnostics (recommended)", false);
}

// The dialog is destroyed straight after the click, with no turn of the event loop between. The
// package must be on the desktop as soon as the destructor returns, so the destructor has to wait
// for the work.
TEST_F(LogCollectionDialogTest, ClosingWhileThePackageIsBuiltWaitsForIt) {
    ModalBoxCatcher boxes;
    auto dialog = std::make_unique<LogCollectionDialog>();
    dialog->findChild<QCheckBox*>()->setChecked(false);
    button(*dialog, "Collect Logs")->click();
    dialog.reset();
    EXPECT_EQ(QDir(desktop()).entryList({"quillmere_logs_*.zip"}).size(), 1)
        << "the package was finished before the dialog went";
    // The catcher looks every 10 ms, so 50 ms gives it several chances to see a box that a late
    // report from the finished work would open.
    QTest::qWait(50);
    EXPECT_TRUE(boxes.seen.isEmpty()) << "a dialog that is gone reports nothing";
}

// The tunnel changes on the GUI thread while the package is built: the package holds the state at the click,
// read on the thread that owns it, never from the packaging thread.
TEST_F(LogCollectionDialogTest, ThePackageTakesTheProgramsStateOnTheGuiThreadAtTheClick) {
    ASSERT_TRUE(QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)));
    TunnelState state;
    state.tunnel = "t1";
    // The cast makes the variant hold a QObject pointer and not a TunnelState pointer, which is a
    // different type to whoever reads the property.
    qApp->setProperty("mainAppInstance", QVariant::fromValue(static_cast<QObject*>(&state)));
    ModalBoxCatcher boxes;
    LogCollectionDialog dialog;
    dialog.findChild<QCheckBox*>()->setChecked(false);
    button(dialog, "Collect Logs")->click();
    // No event is handled between the click and this change, so "t1" in the package means that the
    // state was read during the click itself.
    state.tunnel = "t2";
    const bool finished = QTest::qWaitFor([&] { return statusOf(dialog)->text() == "Logs collected"; }, kWaitMs);
    // The property is cleared before the assertion, which may leave the test early. The state is a
    // local, and the application would be left with a pointer to a destroyed object.
    qApp->setProperty("mainAppInstance", QVariant());
    ASSERT_TRUE(finished) << statusOf(dialog)->text().toStdString();

    // A list of exactly one entry checks two things: the state was exported once, and on this
    // thread.
    EXPECT_EQ(state.exportThreads, QList<QThread*>{QThread::currentThread()});
    const QStringList packages = QDir(desktop()).entryList({"quillmere_logs_*.zip"});
    ASSERT_EQ(packages.size(), 1);
    EXPECT_EQ(runForTest({"unzip", "-p", desktop() + "/" + packages.first(), "app_data/wireguard_runtime_config.txt"}),
              "Active tunnel: t1\n");
}

}  // namespace

#include "LogCollectionDialogTest.moc"
