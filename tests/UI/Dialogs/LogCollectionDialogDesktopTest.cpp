// The log collection dialog on a real X display with the desktop's own ways out: the package's path read back
// from the X clipboard with xclip, and its folder handed to xdg-open (a stand-in here that notes what it got).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QListWidget>
#include <QProcess>
#include <QProgressBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <optional>

#include "DialogControls.h"
#include "ModalBoxCatcher.h"
#include "UI/Dialogs/LogCollectionDialog.h"
#include "UI/XClipboard.h"
#include "Utils/Logger.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

// A stand-in xdg-open first on PATH that appends its argument to opened.txt beside it. One script for the whole
// process: Qt keeps the path where it first found xdg-open. Each stand-in starts with nothing opened.
class XdgOpenStandIn {
public:
    XdgOpenStandIn() { QFile::remove(logPath()); }
    QString opened() const {
        QFile log(logPath());
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

private:
    static QString logPath() { return scriptFolder() + "/opened.txt"; }
    static QString scriptFolder() {
        static const QTemporaryDir folder;
        static const bool placed = [] {
            QFile script(folder.path() + "/xdg-open");
            script.open(QIODevice::WriteOnly);
            script.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened.txt\"\n");
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            qputenv("PATH", folder.path().toUtf8() + ":" + qgetenv("PATH"));
            return true;
        }();
        (void)placed;
        return folder.path();
    }
};

TEST(LogCollectionDialogDesktopTest, ListsTheLogsAndHandsThePackageToTheDesktop) {
    // Placed before the private home moves the temporary folder: the script outlives this case.
    XdgOpenStandIn xdgOpen;
    IsolatedAppEnvironment environment;
    Logger::info("a line support should read", __FILE__, __LINE__);
    ModalBoxCatcher boxes;
    LogCollectionDialog dialog;
    dialog.show();

    auto* list = dialog.findChild<QListWidget*>();
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text(), QFileInfo(Logger::getCurrentLogFilePath()).fileName());
    EXPECT_TRUE(list->item(0)->toolTip().startsWith("Path: " + Logger::getCurrentLogFilePath()));

    QList<int> progressSeen;
    QObject::connect(dialog.findChild<QProgressBar*>(), &QProgressBar::valueChanged,
                     [&](int value) { progressSeen << value; });
    button(dialog, "Collect Logs")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return statusOf(dialog)->text() == "Logs collected"; }, kWaitMs))
        << statusOf(dialog)->text().toStdString();
    ASSERT_FALSE(progressSeen.isEmpty());
    EXPECT_EQ(progressSeen.last(), 100);

    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    const QStringList packages = QDir(desktop).entryList({"quillmere_logs_*.zip"});
    ASSERT_EQ(packages.size(), 1);
    EXPECT_EQ(readXClipboard(), desktop + "/" + packages.first());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !xdgOpen.opened().isEmpty(); }, kWaitMs));
    EXPECT_EQ(xdgOpen.opened(), QUrl::fromLocalFile(desktop).toString() + "\n");
}

}  // namespace
