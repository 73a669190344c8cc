#pragma once

#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "Signalling/LinkClock.h"

class QHBoxLayout;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QVBoxLayout;
class SpinnerWidget;
class WebSocketManager;

// The badge that says the link to the web service is down: it shows only after the link has stayed down
// for 6 s, counts down to the attempt the link manager has really scheduled, and offers Retry Now (or
// Log Out when the session itself may have expired). Its host places it through its slot
// positionWebSocketStatusWidget.
class WebSocketStatusWidget : public QWidget {
    Q_OBJECT

public:
    // Without a clock the system's; the link manager and the badge must count on the same one.
    WebSocketStatusWidget(WebSocketManager* manager, QWidget* parent, std::shared_ptr<LinkClock> clock = {});

    void applyTheme();
    void simulateStatus(const QString& status);
    void animateShow();
    void animateHide();
    void showNow();
    void stopCountdown();

    QString titleText() const;
    QString countdownText() const;
    bool isRetryVisible() const;
    bool isLogoutVisible() const;

signals:
    void logoutRequested();

public slots:
    void onWebSocketStatusChanged(const QString& status);
    void updateCountdown();
    void onRetryButtonClicked();
    void onLogoutButtonClicked();
    void onShowDelayElapsed();

private:
    void onReconnectScheduled(int delayMs, bool cooldown);
    void refreshAppearance();
    void requestReposition();
    void armShowDelay();
    void tick();
    void collapse();
    qint64 secondsUntil(qint64 dueMs) const;

    QHBoxLayout* rowLayout = nullptr;
    QLabel* glyphLabel = nullptr;
    QVBoxLayout* textColumn = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* countdownLabel = nullptr;
    QPushButton* retryButton = nullptr;
    QPushButton* logoutButton = nullptr;
    SpinnerWidget* spinner = nullptr;

    QPointer<WebSocketManager> manager;
    std::shared_ptr<LinkClock> clock;
    std::unique_ptr<LinkTimer> countdownTimer;
    std::unique_ptr<LinkTimer> showDelayTimer;
    std::unique_ptr<LinkTimer> retryTimer;
    QPropertyAnimation* heightAnimation = nullptr;
    QMetaObject::Connection collapseFinished;

    bool connected = true;
    bool reconnecting = false;
    bool sessionRetry = false;
    bool cooldown = false;
    // Epoch milliseconds on the clock, or -1 while the link manager has announced nothing.
    qint64 nextAttemptMs = -1;
    qint64 cooldownEndMs = -1;
};
