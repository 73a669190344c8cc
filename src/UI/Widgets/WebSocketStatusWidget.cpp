/*
 * Shows a badge while the service link is down, with its state, a countdown and a button to retry
 * or log out. Statuses and scheduled attempts from the manager set flags and due times, from which
 * refreshAppearance and updateCountdown derive the display. A lost link waits out a delay before
 * the badge appears, so short drops pass unseen, while a session retry shows it at once. The
 * countdown stops itself while the badge is hidden, so showing has to come before starting it. Due
 * times and timers share one clock.
 */
#include "UI/Widgets/WebSocketStatusWidget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

#include "Signalling/WebSocketManager.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"
#include "UI/Widgets/SpinnerWidget.h"
#include "Utils/Logger.h"

namespace {

constexpr int kShowDelayMs = 6000;
constexpr int kCountdownMs = 1000;
constexpr int kRetryDelayMs = 100;
const QColor kAmber(0xff, 0x9f, 0x0a);
const QColor kReconnectAmber(0xff, 0x95, 0x00);

void debug(const QString& message) { Logger::debug(message, QString(), 0); }
void info(const QString& message) { Logger::info(message, QString(), 0); }

QPushButton* makeBadgeButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFixedHeight(24);
    button->setMinimumWidth(70);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(UiStyle::dmSans(10, QFont::Normal));
    button->setAccessibleName(text);
    return button;
}

}  // namespace

// Without a clock the system one is used. The manager may be null; then no status arrives from it
// and the retry button changes only the display.
WebSocketStatusWidget::WebSocketStatusWidget(WebSocketManager* linkManager, QWidget* parent,
                                             std::shared_ptr<LinkClock> linkClock)
    : QWidget(parent),
      manager(linkManager),
      clock(linkClock ? std::move(linkClock) : std::make_shared<SystemLinkClock>()) {
    setObjectName(QStringLiteral("wsStatusWidget"));
    setAccessibleName(tr("Service link status"));
    setAttribute(Qt::WA_StyledBackground);
    setAutoFillBackground(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    rowLayout = new QHBoxLayout(this);
    rowLayout->setContentsMargins(12, 8, 12, 8);
    rowLayout->setSpacing(10);
    glyphLabel = new QLabel(this);
    glyphLabel->setFixedSize(16, 16);
    glyphLabel->setAlignment(Qt::AlignCenter);
    rowLayout->addWidget(glyphLabel, 0, Qt::AlignVCenter);
    textColumn = new QVBoxLayout();
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(2);
    titleLabel = new QLabel(tr("Quillmere server unreachable"), this);
    titleLabel->setFont(UiStyle::bodyFont());
    countdownLabel = new QLabel(this);
    countdownLabel->setFont(UiStyle::dmSans(10, QFont::Light));
    countdownLabel->setAccessibleName(tr("Next attempt"));
    countdownLabel->hide();
    textColumn->addWidget(titleLabel);
    textColumn->addWidget(countdownLabel);
    rowLayout->addLayout(textColumn, 1);
    spinner = new SpinnerWidget(this);
    spinner->setFixedSize(18, 18);
    spinner->hide();
    rowLayout->addWidget(spinner, 0, Qt::AlignVCenter);
    retryButton = makeBadgeButton(tr("Retry Now"), this);
    rowLayout->addWidget(retryButton, 0, Qt::AlignVCenter);
    logoutButton = makeBadgeButton(tr("Log Out"), this);
    logoutButton->hide();
    rowLayout->addWidget(logoutButton, 0, Qt::AlignVCenter);
    connect(retryButton, &QPushButton::clicked, this, &WebSocketStatusWidget::onRetryButtonClicked);
    connect(logoutButton, &QPushButton::clicked, this, &WebSocketStatusWidget::onLogoutButtonClicked);

    applyTheme();
    if (manager) {
        connect(manager, &WebSocketManager::webSocketStatusChanged, this,
                &WebSocketStatusWidget::onWebSocketStatusChanged);
        connect(manager, &WebSocketManager::reconnectScheduled, this, &WebSocketStatusWidget::onReconnectScheduled);
    }
    setMinimumWidth(320);
    setMinimumHeight(60);
    adjustSize();
    // An explicit hide keeps the badge out of sight when its parent is shown; in this class only
    // animateShow brings it up.
    hide();

    countdownTimer = clock->createTimer(false);
    countdownTimer->setCallback([this] { updateCountdown(); });
    showDelayTimer = clock->createTimer(true);
    showDelayTimer->setCallback([this] { onShowDelayElapsed(); });
    retryTimer = clock->createTimer(true);
    retryTimer->setCallback([this] {
        if (manager) manager->connectToServer();
    });
    heightAnimation = new QPropertyAnimation(this, "maximumHeight", this);
    heightAnimation->setDuration(250);
    heightAnimation->setEasingCurve(QEasingCurve::OutCubic);
}

void WebSocketStatusWidget::applyTheme() {
    retryButton->setStyleSheet(UiStyle::primaryButtonStyleSheet());
    logoutButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: transparent; color: #ff9f0a; border: 1px solid rgba(255, 159, 10, 128); "
        "border-radius: 12px; padding: 4px 8px; }"
        "QPushButton:hover { background: rgba(255, 159, 10, 32); }"
        "QPushButton:pressed { background: rgba(255, 159, 10, 64); }"));
    spinner->setColor(ThemeManager::instance()->accentColor());
    // The spinner has just been given the accent colour, and the refresh gives it back the colour
    // of the current state. A hidden badge is refreshed when the show delay ends or a new status
    // arrives.
    if (isVisible()) refreshAppearance();
}

void WebSocketStatusWidget::onWebSocketStatusChanged(const QString& status) {
    debug(
        QStringLiteral("WebSocketStatusWidget: Status changed to: %1, current visibility: %2, geometry: (%3,%4 %5x%6)")
            .arg(status)
            .arg(isVisible() ? 1 : 0)
            .arg(x())
            .arg(y())
            .arg(width())
            .arg(height()));
    if (status == QLatin1String("Connected")) {
        debug(QStringLiteral("WebSocketStatusWidget: Connected - hiding widget"));
        // A pending show must not bring the badge up after the link has recovered.
        showDelayTimer->stop();
        connected = true;
        reconnecting = sessionRetry = cooldown = false;
        nextAttemptMs = cooldownEndMs = -1;
        collapse();
        stopCountdown();
        return;
    }
    if (status == QLatin1String("Disconnected")) {
        debug(QStringLiteral("WebSocketStatusWidget: Disconnected - showing widget"));
        // reconnecting and its due time stay, so an attempt already scheduled keeps its title and
        // countdown.
        connected = false;
        cooldown = false;
        requestReposition();
        armShowDelay();
        tick();
        return;
    }
    // Matched by part of the text, so a status with more words around it counts as well.
    // sessionRetry is left alone, and its title therefore wins until Connected or Error clears it.
    if (status.contains(QLatin1String("Reconnecting")) || status.contains(QLatin1String("Network Limited"))) {
        connected = false;
        reconnecting = true;
        cooldown = false;
        requestReposition();
        armShowDelay();
        tick();
        return;
    }
    if (status == QLatin1String("Session Retry")) {
        sessionRetry = true;
        connected = reconnecting = cooldown = false;
        requestReposition();
        // Shown before tick, because updateCountdown stops the countdown timer of a hidden badge.
        showNow();
        tick();
        return;
    }
    if (status == QLatin1String("Error")) {
        // cooldown and its end time are kept, so a pause between rounds goes on counting down
        // after an error.
        connected = reconnecting = sessionRetry = false;
        requestReposition();
        armShowDelay();
        tick();
        return;
    }
    refreshAppearance();
}

// The only source of the countdown: the link manager's own timer, so the badge never shows a time that
// the link will not keep.
void WebSocketStatusWidget::onReconnectScheduled(int delayMs, bool roundOver) {
    const qint64 due = clock->nowMs() + delayMs;
    // Either the pause before a new round or the next attempt is counted; the other due time goes
    // to -1, which means none.
    if (roundOver) {
        cooldown = true;
        cooldownEndMs = due;
        reconnecting = false;
        nextAttemptMs = -1;
    } else {
        reconnecting = true;
        cooldown = false;
        nextAttemptMs = due;
        cooldownEndMs = -1;
    }
    // onShowDelayElapsed gives up while connected is true, so a schedule must clear it even if no
    // status came first.
    connected = false;
    armShowDelay();
    tick();
}

void WebSocketStatusWidget::requestReposition() {
    // Called by name, so the parent needs an invokable method with this name; without a parent
    // nothing happens. Being queued, it runs after the current status has been handled.
    if (parent()) QMetaObject::invokeMethod(parent(), "positionWebSocketStatusWidget", Qt::QueuedConnection);
}

void WebSocketStatusWidget::armShowDelay() {
    // A badge that is visible but collapsing counts as hidden, since it soon will be. A delay
    // already running is not restarted, or statuses less than 6 s apart would put the badge off
    // again and again.
    if ((!isVisible() || heightAnimation->state() == QAbstractAnimation::Running) && !showDelayTimer->isActive())
        showDelayTimer->start(kShowDelayMs);
}

void WebSocketStatusWidget::tick() {
    // While the badge is hidden, updateCountdown stops this timer again at once;
    // onShowDelayElapsed starts it later.
    if (!countdownTimer->isActive()) countdownTimer->start(kCountdownMs);
    updateCountdown();
    refreshAppearance();
}

void WebSocketStatusWidget::collapse() {
    heightAnimation->stop();
    // Removes the hide connected by an earlier collapse, so that connections do not pile up.
    disconnect(collapseFinished);
    heightAnimation->setStartValue(height());
    heightAnimation->setEndValue(0);
    collapseFinished = connect(heightAnimation, &QPropertyAnimation::finished, this, &QWidget::hide);
    heightAnimation->start();
}

void WebSocketStatusWidget::animateHide() { collapse(); }

void WebSocketStatusWidget::showNow() {
    showDelayTimer->stop();
    animateShow();
}

// Brings the badge up at once, despite the name. A running collapse is stopped first, as its next
// step would cap the height again.
void WebSocketStatusWidget::animateShow() {
    debug(QStringLiteral(
              "WebSocketStatusWidget::animateShow() called - current visibility: %1, height: %2, pos: (%3,%4), "
              "size: (%5,%6)")
              .arg(isVisible() ? 1 : 0)
              .arg(height())
              .arg(x())
              .arg(y())
              .arg(width())
              .arg(height()));
    disconnect(collapseFinished);
    heightAnimation->stop();
    show();
    raise();
    setMinimumHeight(60);
    // A collapse leaves the maximum height at 0 or part of the way there, so the cap is lifted
    // before the size is adjusted.
    setMaximumHeight(QWIDGETSIZE_MAX);
    adjustSize();
    updateGeometry();
    debug(QStringLiteral("WebSocketStatusWidget: SHOWN with geometry: (%1,%2 %3x%4)")
              .arg(x())
              .arg(y())
              .arg(width())
              .arg(height()));
}

void WebSocketStatusWidget::stopCountdown() {
    countdownTimer->stop();
    countdownLabel->hide();
}

void WebSocketStatusWidget::onShowDelayElapsed() {
    if (connected) return;
    debug(QStringLiteral("WebSocketStatusWidget: Still not connected - showing widget"));
    // Has to come first: updateCountdown stops the timer and hides the label of a badge that is
    // not visible.
    animateShow();
    refreshAppearance();
    if (!countdownTimer->isActive()) countdownTimer->start(kCountdownMs);
    updateCountdown();
}

// With 1 ms left this gives (1 + 999) / 1000 = 1, and with 2000 ms left 2. At or past the due time
// it is 0 or less, which the callers take as nothing to count.
qint64 WebSocketStatusWidget::secondsUntil(qint64 dueMs) const {
    // Rounded up, so the last second before the attempt reads 1 s, not 0 s.
    return (dueMs - clock->nowMs() + 999) / 1000;
}

void WebSocketStatusWidget::updateCountdown() {
    if (!isVisible()) {
        stopCountdown();
        return;
    }
    QString text;
    if (reconnecting && nextAttemptMs >= 0) {
        const qint64 seconds = secondsUntil(nextAttemptMs);
        // Once the attempt is under way there is nothing to count until the manager schedules the next.
        if (seconds >= 1) text = tr("Next attempt in %1s").arg(seconds);
    } else if (cooldown && cooldownEndMs >= 0) {
        const qint64 seconds = secondsUntil(cooldownEndMs);
        // 125 seconds left read as 2m 5s.
        if (seconds >= 1) text = tr("Reconnecting in %1m %2s").arg(seconds / 60).arg(seconds % 60);
    }
    const QColor colour = ThemeManager::instance()->darkSecondaryTextColor();
    UiStyle::paintLabel(countdownLabel, colour, QStringLiteral("color: %1; background: transparent;").arg(colour.name()));
    countdownLabel->setText(text);
    countdownLabel->setVisible(!text.isEmpty());
}

void WebSocketStatusWidget::refreshAppearance() {
    QString title = tr("Quillmere server unreachable");
    QString glyph = QStringLiteral("\u26A0");
    QColor colour = UiStyle::errorColor();
    bool spinning = false;
    // A session retry is tested first, since an attempt scheduled during it sets reconnecting or
    // cooldown too. It is also the one state that offers Log Out in place of Retry Now.
    if (sessionRetry) {
        title = tr("Session may have expired \u2013 retrying\u2026");
        colour = kAmber;
    } else if (reconnecting) {
        title = tr("Reconnecting to Quillmere\u2026");
        glyph = QStringLiteral("\u27F2");
        colour = kReconnectAmber;
        spinning = true;
    } else if (cooldown) {
        title = tr("Reconnecting to Quillmere\u2026");
    }
    titleLabel->setText(title);
    UiStyle::paintLabel(titleLabel, colour, UiStyle::labelStyleSheet(colour));
    spinner->setVisible(spinning);
    if (spinning) spinner->setColor(colour);
    spinner->setToolTip(spinning ? title : QString());
    glyphLabel->setText(glyph);
    UiStyle::paintLabel(glyphLabel, colour, UiStyle::titleLabelStyleSheet(colour));
    glyphLabel->setVisible(!spinning);
    logoutButton->setVisible(sessionRetry);
    retryButton->setVisible(!sessionRetry);
    setStyleSheet(UiStyle::cardStyleSheet(objectName(), colour));
}

void WebSocketStatusWidget::onRetryButtonClicked() {
    info(QStringLiteral("WebSocketStatusWidget: Manual retry requested by user"));
    cooldown = false;
    // The old due times no longer hold, so no countdown is shown until the manager schedules
    // again.
    nextAttemptMs = cooldownEndMs = -1;
    if (manager) {
        manager->closeConnection(false);
        retryTimer->start(kRetryDelayMs);
    }
    // Set after closeConnection, since an Error status handled during the close would clear it.
    // The spinner then shows without waiting for the next status.
    reconnecting = true;
    refreshAppearance();
    if (!countdownTimer->isActive()) countdownTimer->start(kCountdownMs);
    updateCountdown();
}

void WebSocketStatusWidget::onLogoutButtonClicked() {
    info(QStringLiteral("WebSocketStatusWidget: User requested logout from reconnect badge"));
    emit logoutRequested();
}

void WebSocketStatusWidget::simulateStatus(const QString& status) {
    onWebSocketStatusChanged(status);
    if (!connected) showNow();
}

QString WebSocketStatusWidget::titleText() const { return titleLabel->text(); }
QString WebSocketStatusWidget::countdownText() const {
    // isVisible also needs the badge itself on view, so a hidden badge reports no countdown.
    return countdownLabel->isVisible() ? countdownLabel->text() : QString();
}
// isHidden looks at the button's own flag, so the choice of button can be read even while the
// badge is hidden.
bool WebSocketStatusWidget::isRetryVisible() const { return !retryButton->isHidden(); }
bool WebSocketStatusWidget::isLogoutVisible() const { return !logoutButton->isHidden(); }
