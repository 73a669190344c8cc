// The log collection dialog on a real X display with the desktop's own ways out: the package's path read back
// from the X clipboard with xclip, and its folder handed to xdg-open (a stand-in here that notes what it got).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QProgressBar>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWindow>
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

// A box drawn at all is drawn well within this.
constexpr int kDrawLimitMs = 5000;

// The share of a grab's pixels that are black; 1 for an empty grab.
double blackShare(const QImage& image) {
    if (image.isNull() || image.width() == 0 || image.height() == 0) return 1;
    qint64 black = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xffffff) == 0) ++black;
    return double(black) / (double(image.width()) * image.height());
}

// "Logs Collected" is drawn on an X display without a compositor, as every other dialog is: what the X server
// holds of its window (not what Qt would paint into an image) is its surface, not a black box.
TEST(LogCollectionDialogDesktopTest, TheCollectedBoxIsDrawnOnADisplayWithoutACompositor) {
    XdgOpenStandIn xdgOpen;
    IsolatedAppEnvironment environment;
    Logger::info("a line support should read", __FILE__, __LINE__);
    LogCollectionDialog dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // The box waits in its own event loop: it is looked at from there, grabbed until it shows what it was drawn
    // with or a limit passes, then answered.
    QImage shown;
    QString title;
    QElapsedTimer since;
    QTimer look;
    look.setInterval(50);
    QObject::connect(&look, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->windowHandle() || !box->windowHandle()->isExposed()) return;
        if (!since.isValid()) since.start();
        title = box->windowTitle();
        shown = box->screen()->grabWindow(box->winId()).toImage();
        if (blackShare(shown) < 0.5 || since.elapsed() > kDrawLimitMs) box->accept();
    });
    look.start();
    button(dialog, "Collect Logs")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return statusOf(dialog)->text() == "Logs collected"; }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !title.isEmpty() && !QApplication::activeModalWidget(); }, 2 * kWaitMs));
    if (const QByteArray keep = qgetenv("QUILLMERE_TEST_SAVE_GRAB"); !keep.isEmpty()) shown.save(QString(keep));
    EXPECT_EQ(title, "Logs Collected");
    EXPECT_LT(blackShare(shown), 0.5) << shown.width() << "x" << shown.height() << " grabbed, mostly black";
}

}  // namespace
