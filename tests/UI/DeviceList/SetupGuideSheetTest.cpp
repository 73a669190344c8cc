// The setup guide's pages, its server-found page and its links, offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include "UI/DeviceList/SetupGuideSheet.h"
#include "UI/Theme/ThemeManager.h"
#include "Utils/DeploymentSettings.h"

namespace {

// Takes the links the sheet opens instead of the desktop's browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public slots:
    // Qt invokes this by its name, "open", so it has to stay a slot in a Q_OBJECT class.
    void open(const QUrl& url) { opened.append(url); }

public:
    QList<QUrl> opened;
};

// Finds buttons at any depth, hidden ones too, by their exact text; null when none matches. A
// caller can therefore ask for "Back" on the first page and check that it is hidden.
QPushButton* button(QWidget* sheet, const QString& text) {
    for (auto* each : sheet->findChildren<QPushButton*>())
        if (each->text() == text) return each;
    return nullptr;
}

// Counts a label only while it is visible, so the sheet must be shown first, and text on a page
// that is not current gives false.
bool labelShown(QWidget* sheet, const QString& text) {
    for (auto* each : sheet->findChildren<QLabel*>())
        if (each->text() == text && each->isVisible()) return true;
    return false;
}

TEST(SetupGuideSheetTest, PagesMoveByOneAndTheLastOneCloses) {
    // On the heap because closing deletes the sheet; the QPointer turns null when that happens.
    QPointer<SetupGuideSheet> sheet = new SetupGuideSheet();
    sheet->show();
    EXPECT_FALSE(button(sheet, "Back")->isVisible());
    EXPECT_TRUE(labelShown(sheet, "Pick your home server"));
    QTest::mouseClick(button(sheet, "Next"), Qt::LeftButton);
    EXPECT_TRUE(labelShown(sheet, "Sign in with the same account"));
    EXPECT_TRUE(button(sheet, "Back")->isVisible());
    const struct {
        int asked, shown;
        // Out-of-range pages are clamped: 7 gives the last page, 2, and -1 gives 0, while 1 stays
        // 1.
        const char* next;
    } cases[] = {{7, 2, "Done"}, {-1, 0, "Next"}, {1, 1, "Next"}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.asked);
        sheet->setPage(each.asked);
        EXPECT_EQ(sheet->page(), each.shown);
        EXPECT_NE(button(sheet, each.next), nullptr);
        EXPECT_EQ(button(sheet, "Back")->isVisible(), each.shown > 0);
    }
    // The loop ended on page 1, whose button says "Next", so "Done" has to be brought back first.
    sheet->setPage(2);
    QTest::mouseClick(button(sheet, "Done"), Qt::LeftButton);
    // Deletion on close is deferred to the event loop, which this wait keeps running.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, 1000)) << "closing deletes the sheet";
}

TEST(SetupGuideSheetTest, AServerFoundOnAnotherPageShowsWhenTheLastPageIsReached) {
    SetupGuideSheet sheet;
    // This sheet lives on the stack, so Qt must not delete it on close.
    sheet.setAttribute(Qt::WA_DeleteOnClose, false);
    sheet.show();
    sheet.setPage(2);
    EXPECT_TRUE(labelShown(&sheet, QString::fromUtf8("Waiting for your server…")));
    sheet.setPage(0);
    sheet.setServerFound(true);
    // The news must not pull the user away from the page being read.
    EXPECT_EQ(sheet.page(), 0);
    sheet.setPage(2);
    EXPECT_TRUE(labelShown(&sheet, "Your server is here"));
    EXPECT_TRUE(labelShown(&sheet, "Close this and connect to it."));
}

TEST(SetupGuideSheetTest, TheTilesOpenTheirPagesInTheBrowser) {
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler("https", &recorder, "open");
    SetupGuideSheet sheet;
    sheet.setAttribute(Qt::WA_DeleteOnClose, false);
    sheet.show();
    QTest::mouseClick(button(&sheet, "Download"), Qt::LeftButton);
    QTest::mouseClick(button(&sheet, "App Store"), Qt::LeftButton);
    // Unset before the first ASSERT, since an early return would leave the handler pointing at a
    // destroyed recorder.
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(recorder.opened.size(), 2);
    EXPECT_EQ(recorder.opened[0], QUrl(DeploymentSettings::instance().helpSite().toString() + "/category/downloads"));
    EXPECT_EQ(recorder.opened[1].host(), "apps.apple.com");
    EXPECT_TRUE(QRegularExpression("^/app/id[0-9]+$").match(recorder.opened[1].path()).hasMatch());
}

TEST(SetupGuideSheetTest, TheDownloadsPageKeepsTheHelpSitesOwnPath) {
    const struct {
        const char* site;
        const char* page;
    } cases[] = {
        {"https://help.lab", "https://help.lab/category/downloads"},
        {"https://help.lab/", "https://help.lab/category/downloads"},
        {"https://lab.test:8443/help/", "https://lab.test:8443/help/category/downloads"},
    };
    for (const auto& each : cases)
        EXPECT_EQ(SetupGuideSheet::downloadsAddress(QUrl(each.site)), QUrl(each.page)) << each.site;
}

}  // namespace

#include "SetupGuideSheetTest.moc"
