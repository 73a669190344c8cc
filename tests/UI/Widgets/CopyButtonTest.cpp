// The copy button on a real X display: what it copies is read back from the X clipboard with xclip.
#include <gmock/gmock.h>

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include "UI/Widgets/CopyButton.h"
#include "UI/XClipboard.h"

namespace {

// The check mark is the only green the button shows.
bool showsCheckMark(const CopyButton& button) {
    const QImage icon = button.icon().pixmap(16, 16).toImage();
    for (int y = 0; y < icon.height(); ++y)
        for (int x = 0; x < icon.width(); ++x)
            if (QColor(icon.pixel(x, y)) == QColor(46, 184, 114) && qAlpha(icon.pixel(x, y)) > 128) return true;
    return false;
}

QList<QTimer*> restoreTimers(CopyButton& button) { return button.findChildren<QTimer*>(); }

TEST(CopyButtonTest, ShowsOnlyForARealValue) {
    QWidget host;
    QLabel label(&host);
    CopyButton button(&label, &host);
    host.show();
    const struct {
        const char* text;
        bool labelHidden;
        bool shown;
    } cases[] = {
        {"100.142.17.203", false, true}, {"-", false, false},     {"", false, false},
        {"   ", false, false},           {"  -  ", false, false}, {" 1 ", false, true},
        {"100.142.17.203", true, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.text);
        label.setText(each.text);
        label.setHidden(each.labelHidden);
        button.applyTheme();
        EXPECT_EQ(button.isVisible(), each.shown);
    }
    EXPECT_TRUE(button.sizePolicy().retainSizeWhenHidden());
}

TEST(CopyButtonTest, CopiesTheTextAsShownAndConfirmsWithACheckMark) {
    QWidget host;
    QLabel label("  kP1x7pE4wq3v0bqZ9hY2mXc1+Qy8bT4uW5oR6sN0aEk= ", &host);
    CopyButton button(&label, &host);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    EXPECT_FALSE(showsCheckMark(button));
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(readXClipboard(), "  kP1x7pE4wq3v0bqZ9hY2mXc1+Qy8bT4uW5oR6sN0aEk= ");
    EXPECT_TRUE(showsCheckMark(button));
    ASSERT_EQ(restoreTimers(button).size(), 1);
    EXPECT_EQ(restoreTimers(button).first()->interval(), 1400);

    // A second click starts a timer of its own; the first one to end brings the copy icon back.
    QTest::mouseClick(&button, Qt::LeftButton);
    ASSERT_EQ(restoreTimers(button).size(), 2);
    restoreTimers(button).first()->start(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !showsCheckMark(button); }));
}

}  // namespace
