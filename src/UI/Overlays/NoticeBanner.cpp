/*
 * Builds a clickable notice strip and governs where it lies and how long it lives. Over a host it
 * places itself, watching the host and the status widget through an event filter; in a layout,
 * host stays null and the placing code does nothing. The timer is created in the constructor but
 * started by showEvent and stopped by hideEvent. A click, the timeout and leaving the page all end
 * in deleteLater.
 */
#include "UI/Overlays/NoticeBanner.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QTimer>

#include "UI/Overlays/InApp.h"
#include "UI/Theme/UiStyle.h"

namespace {

constexpr int kSideMargin = 10;
constexpr int kTopMargin = 8;
constexpr int kBelowStatusGap = 7;
// A status strip that starts this far down the host or further is not at its top, and the banner
// ignores it.
constexpr int kStatusStripTopLimit = 40;
constexpr int kGlyphSide = 16;

QLabel* glyphLabel(QWidget* parent, const QString& glyph, const QColor& colour) {
    auto* label = new QLabel(glyph, parent);
    label->setStyleSheet(UiStyle::titleLabelStyleSheet(colour));
    return label;
}

}  // namespace

NoticeBanner::NoticeBanner(QWidget* hostWidget, const QString& message, bool info, bool sticky, Placement placement)
    : QFrame(hostWidget), host(placement == Placement::OverHost ? hostWidget : nullptr) {
    setObjectName(kObjectName);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_StyledBackground);
    const QColor colour = info ? UiStyle::infoColor() : UiStyle::errorColor();
    setStyleSheet(UiStyle::cardStyleSheet(kObjectName, colour));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    if (!info) {
        QLabel* warning = glyphLabel(this, UiStyle::warningGlyph(), colour);
        warning->setFixedSize(kGlyphSide, kGlyphSide);
        warning->setAlignment(Qt::AlignCenter);
        row->addWidget(warning, 0, Qt::AlignVCenter);
    }
    QString shown = message;
    // Turns a blank line between paragraphs into a plain line break to keep the strip low.
    shown.replace(QStringLiteral("\n\n"), QStringLiteral("\n"));
    auto* text = new QLabel(shown, this);
    // Messages carry device names from the service.
    text->setTextFormat(Qt::PlainText);
    text->setObjectName("inAppNoticeBannerText");
    text->setFont(UiStyle::bodyFont());
    text->setWordWrap(true);
    text->setStyleSheet(UiStyle::labelStyleSheet(colour));
    row->addWidget(text, 1);
    setAccessibleName(shown);
    if (sticky) {
        // The cross is only a sign: the label has no handler, and a press anywhere on the banner
        // closes it. A sticky banner gets no timer, which also keeps hideEvent from deleting it.
        row->addWidget(glyphLabel(this, QString(QChar(0x2715)), colour), 0, Qt::AlignVCenter);
    } else {
        autoHideTimer = new QTimer(this);
        autoHideTimer->setSingleShot(true);
        autoHideTimer->setInterval(InApp::noticeBannerDurationMs(message));
        connect(autoHideTimer, &QTimer::timeout, this, &QObject::deleteLater);
    }
    // In a layout, the layout sets the geometry and the area's visibility shows the banner.
    if (!host) return;
    host->installEventFilter(this);
    statusWidget = host->findChild<QWidget*>("wsStatusWidget");
    if (statusWidget) statusWidget->installEventFilter(this);
    // A stack raises its new page when it switches, which would cover the banner, a sibling of the
    // pages.
    if (auto* stack = qobject_cast<QStackedWidget*>(host.data()))
        connect(stack, &QStackedWidget::currentChanged, this, &QWidget::raise);
    reposition();
    show();
    raise();
}

NoticeBanner::~NoticeBanner() {
    // The guarded pointers are null if the watched widget has already been destroyed.
    if (host) host->removeEventFilter(this);
    if (statusWidget) statusWidget->removeEventFilter(this);
}

void NoticeBanner::reposition() {
    if (!host) return;
    const int width = std::max(0, host->width() - 2 * kSideMargin);
    setFixedWidth(width);
    // The text wraps, so the height depends on the width; the size hint serves when the layout
    // gives none.
    const int layoutHeight = layout()->hasHeightForWidth() ? layout()->heightForWidth(width) : 0;
    const int height = layoutHeight > 0 ? layoutHeight : sizeHint().height();
    int y = kTopMargin;
    if (statusWidget && statusWidget->isVisible()) {
        // The strip is mapped into the host's coordinates, since it may be nested deeper. QRect's
        // bottom is top + height - 1: a strip at 0 with height 30 puts the banner at 29 + 7 = 36,
        // instead of 8 without one.
        const QRect strip(statusWidget->mapTo(host, QPoint(0, 0)), statusWidget->size());
        if (strip.top() < kStatusStripTopLimit) y = strip.bottom() + kBelowStatusGap;
    }
    setGeometry(kSideMargin, y, width, height);
}

bool NoticeBanner::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            if (watched == host || watched == statusWidget) reposition();
            break;
        default:
            break;
    }
    // Events are watched and not consumed, so the host and the strip still handle them.
    return QFrame::eventFilter(watched, event);
}

void NoticeBanner::mousePressEvent(QMouseEvent* event) {
    event->accept();
    // Deferred, because the banner is still handling its own event.
    deleteLater();
}

void NoticeBanner::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // Starts the full interval anew: a 5 s banner hidden after 4 s gets 5 s again when shown.
    if (autoHideTimer) autoHideTimer->start();
}

// A passing notice belongs to the page it was shown on: once the person leaves that page it has nothing more to
// say, and coming back minutes later it would tell of a moment long gone. A window that goes to the tray or is
// minimised only pauses it.
void NoticeBanner::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    if (!autoHideTimer) return;
    autoHideTimer->stop();
    // Minimising sends a spontaneous hide, and hiding the whole window leaves window() invisible,
    // so both only pause. A page switched away in a visible window is neither, and the banner
    // goes.
    if (!event->spontaneous() && window()->isVisible()) deleteLater();
}
