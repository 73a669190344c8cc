// The title bar of a frameless window: its buttons only ask, and dragging keeps the window on the screen.
#include <gmock/gmock.h>

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "UI/Widgets/WindowTitleBar.h"

namespace {

class WindowTitleBarTest : public testing::Test {
protected:
    void SetUp() override {
        window.setWindowFlags(Qt::FramelessWindowHint);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        bar = new WindowTitleBar(&window);
        layout->addWidget(bar);
        layout->addStretch(1);
        window.resize(300, 200);
        window.move(100, 100);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        area = window.screen()->availableGeometry();
    }

    void send(QEvent::Type type, const QPoint& global, Qt::MouseButtons buttons) {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(bar->mapFromGlobal(global)), QPointF(global), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(bar, &event);
    }

    // Presses on the bar's middle, moves by the offset and releases.
    void drag(const QPoint& offset) {
        const QPoint start = bar->mapToGlobal(QPoint(100, 20));
        send(QEvent::MouseButtonPress, start, Qt::LeftButton);
        send(QEvent::MouseMove, start + offset, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, start + offset, Qt::NoButton);
    }

    QWidget window;
    WindowTitleBar* bar = nullptr;
    QRect area;
};

TEST_F(WindowTitleBarTest, ButtonsOnlyAsk) {
    QSignalSpy minimize(bar, &WindowTitleBar::minimizeRequested);
    QSignalSpy close(bar, &WindowTitleBar::closeRequested);
    auto* closeButton = bar->findChild<QToolButton*>("WindowTitleBarCloseButton");
    QTest::mouseClick(closeButton, Qt::LeftButton);
    EXPECT_EQ(close.count(), 1);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(bar->findChild<QToolButton*>("WindowTitleBarMinimizeButton")->isVisible());
    EXPECT_EQ(minimize.count(), 0);
}

TEST_F(WindowTitleBarTest, DraggingMovesTheWindowWithinTheAvailableArea) {
    // The pointer starts at (200, 120) on the screen and stays on it.
    const struct {
        const char* name;
        QPoint pointerTo;
        QPoint expected;
    } drags[] = {
        {"a short drag", {250, 150}, {150, 130}},
        {"to the right edge", {area.right() - 1, 120}, {area.right() - 300, 100}},
        {"to the top-left corner", {area.left() + 1, area.top() + 1}, {area.left(), area.top()}},
    };
    for (const auto& each : drags) {
        SCOPED_TRACE(each.name);
        window.move(100, 100);
        drag(each.pointerTo - bar->mapToGlobal(QPoint(100, 20)));
        EXPECT_EQ(window.pos(), each.expected);
    }
}

TEST_F(WindowTitleBarTest, ADoubleClickNeitherMaximisesNorRestores) {
    QTest::mouseDClick(bar, Qt::LeftButton, {}, QPoint(100, 20));
    EXPECT_EQ(window.windowState(), Qt::WindowNoState);
    EXPECT_EQ(window.size(), QSize(300, 200));
}

}  // namespace
