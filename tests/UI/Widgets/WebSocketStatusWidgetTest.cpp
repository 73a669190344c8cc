// The link badge: when it shows, what it says, and that its countdown is the link manager's own schedule.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include "FakeLinkClock.h"
#include "Signalling/WebSocketManager.h"
#include "UI/Widgets/WebSocketStatusWidget.h"

namespace {

// A shown host with a badge over it; the manager is only a source of the link's signals.
class WebSocketStatusWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.resize(400, 300);
        host.show();
        badge = new WebSocketStatusWidget(&manager, &host, clock);
    }

    bool shown() const { return badge->isVisible(); }

    std::shared_ptr<FakeLinkClock> clock = std::make_shared<FakeLinkClock>();
    WebSocketManager manager{nullptr, nullptr, {clock, {}, {}}};
    QWidget host;
    WebSocketStatusWidget* badge = nullptr;
};

TEST_F(WebSocketStatusWidgetTest, ALinkBackWithinSixSecondsNeverShowsTheBadge) {
    emit manager.webSocketStatusChanged("Disconnected");
    clock->advance(5900);
    EXPECT_FALSE(shown());
    emit manager.webSocketStatusChanged("Connected");
    clock->advance(10000);
    EXPECT_FALSE(shown());
}

TEST_F(WebSocketStatusWidgetTest, ALinkStillDownAfterSixSecondsShowsUnreachableWithRetry) {
    emit manager.webSocketStatusChanged("Disconnected");
    clock->advance(6000);
    ASSERT_TRUE(shown());
    EXPECT_EQ(badge->titleText(), "Quillmere server unreachable");
    EXPECT_TRUE(badge->isRetryVisible());
    EXPECT_FALSE(badge->isLogoutVisible());
}

// The manager's back-off and its cooldown, whatever they are, are what the badge counts down to.
TEST_F(WebSocketStatusWidgetTest, CountdownFollowsTheScheduleTheManagerAnnounced) {
    emit manager.webSocketStatusChanged("Disconnected");
    emit manager.reconnectScheduled(1000, false);
    clock->advance(900);
    emit manager.reconnectScheduled(8000, false);
    clock->advance(5100);
    ASSERT_TRUE(shown());
    EXPECT_EQ(badge->titleText(), QString::fromUtf8("Reconnecting to Quillmere…"));
    EXPECT_EQ(badge->countdownText(), "Next attempt in 3s");
    clock->advance(1000);
    EXPECT_EQ(badge->countdownText(), "Next attempt in 2s");
    clock->advance(2000);
    EXPECT_EQ(badge->countdownText(), "") << "no guessed next delay once the attempt is under way";

    emit manager.reconnectScheduled(60000, true);
    EXPECT_EQ(badge->countdownText(), "Reconnecting in 1m 0s");
    EXPECT_EQ(badge->titleText(), QString::fromUtf8("Reconnecting to Quillmere…"));
    clock->advance(15000);
    EXPECT_EQ(badge->countdownText(), "Reconnecting in 0m 45s");
    // An "Error" of the link never invents a cooldown of its own.
    emit manager.webSocketStatusChanged("Error");
    EXPECT_EQ(badge->countdownText(), "Reconnecting in 0m 45s");
}

TEST_F(WebSocketStatusWidgetTest, SessionRetryShowsAtOnceWithLogOutUntilTheLinkIsBack) {
    QSignalSpy logout(badge, &WebSocketStatusWidget::logoutRequested);
    emit manager.webSocketStatusChanged("Session Retry");
    ASSERT_TRUE(shown());
    EXPECT_EQ(badge->titleText(), QString::fromUtf8("Session may have expired – retrying…"));
    emit manager.webSocketStatusChanged("Reconnecting");
    EXPECT_TRUE(badge->isLogoutVisible()) << "reconnect attempts leave the session warning";
    EXPECT_FALSE(badge->isRetryVisible());
    badge->onLogoutButtonClicked();
    EXPECT_EQ(logout.size(), 1);
    emit manager.webSocketStatusChanged("Connected");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown(); }, 2000));
}

TEST_F(WebSocketStatusWidgetTest, OnlyTheExactStatusWordsCount) {
    for (const char* status : {"disconnected", "Disconnected - Retrying", "Connecting"}) {
        SCOPED_TRACE(status);
        emit manager.webSocketStatusChanged(status);
        clock->advance(7000);
        EXPECT_FALSE(shown());
    }
    emit manager.webSocketStatusChanged("Network Limited (no internet)");
    clock->advance(6000);
    EXPECT_TRUE(shown()) << "matched as a part of the status";
}

TEST_F(WebSocketStatusWidgetTest, ASimulatedLossShowsAtOnceWithoutAManager) {
    QWidget other;
    other.show();
    auto* alone = new WebSocketStatusWidget(nullptr, &other, clock);
    alone->simulateStatus("Disconnected");
    EXPECT_TRUE(alone->isVisible());
    alone->onRetryButtonClicked();
    EXPECT_EQ(alone->titleText(), QString::fromUtf8("Reconnecting to Quillmere…"));
    alone->simulateStatus("Connected");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !alone->isVisible(); }, 2000));
}

}  // namespace
