// The sheet under the connect dock: its heights, animation and dragging, the event filter, and the
// placement of the widgets that float over the screen.
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "UI/DeviceList/DeviceListScreen.h"
#include "UI/Globe/GlobeStage.h"
#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/Widgets/BottomBar.h"
#include "UI/Widgets/ConnectControl.h"
#include "UI/Widgets/ConnectDockCap.h"
#include "UI/Widgets/WebSocketStatusWidget.h"
#include "Utils/Logger.h"

namespace {

constexpr int kAnimationMs = 200;
// Longer than kAnimationMs, so the scroll in setListExpanded comes after the sheet has reached its
// collapsed height.
constexpr int kCollapseScrollMs = 220;
// Pixels a dragged sheet must stand above its resting height to stay open on release: resting at
// 56, it closes at 80 and opens at 81.
constexpr int kOpenThreshold = 24;
constexpr int kCapHeight = 116;
constexpr int kLeastCardHeight = 56;

// Starts at the object itself and climbs its parents, so a label inside a button counts too; null
// gives false.
bool isInsideButton(QObject* watched) {
    for (QObject* each = watched; each; each = each->parent())
        if (qobject_cast<QPushButton*>(each)) return true;
    return false;
}

}  // namespace

// The height of the sheet when it isn't open. Outside Idle it follows the card, or the placeholder
// until there is a card, but never below kLeastCardHeight: an embedded height of 40 gives 56.
int DeviceListScreen::sheetTargetHeight() const {
    if (connectionUIState == Idle) return collapsedSheetHeight;
    if (card) return std::max(kLeastCardHeight, card->embeddedHeight());
    return cardPlaceholder ? std::max(kLeastCardHeight, cardPlaceholder->sizeHint().height()) : collapsedSheetHeight;
}

// What the window leaves the sheet once the globe keeps its least height: the column's spacing and the setup
// banner count too, or a tall sheet pushes the column under the bottom bar.
int DeviceListScreen::availableSheetHeight() const {
    // The result can fall below the resting height, even below zero, in a small window, so callers
    // take the larger of it and sheetTargetHeight().
    const QMargins margins = mainLayout->contentsMargins();
    int column = dock->height() + minGlobeHeight;
    // Globe, dock and sheet; each further visible widget adds one. Gaps number one less than
    // widgets, so with banner and notice both shown there are five widgets and four gaps.
    int shownInColumn = 3;
    if (setupBanner && !setupBanner->isHidden()) {
        column += setupBanner->sizeHint().height();
        ++shownInColumn;
    }
    if (noticePlace && !noticePlace->isHidden()) {
        // A notice that wraps grows taller as the column narrows, so it is measured at the
        // container's width, not by its size hint.
        column += noticePlace->hasHeightForWidth() ? noticePlace->heightForWidth(mainContainer->width())
                                                   : noticePlace->sizeHint().height();
        ++shownInColumn;
    }
    column += mainContainer->layout()->spacing() * (shownInColumn - 1);
    return height() - bottomBar->height() - margins.top() - margins.bottom() - column;
}

// Equal minimum and maximum pin the height, so the layout can neither stretch nor squeeze the
// sheet. This also lets fitSheetAroundNotice and resizeEvent read maximumHeight() as the height
// last set.
void DeviceListScreen::setSheetHeight(int value) {
    sheet->setMinimumHeight(value);
    sheet->setMaximumHeight(value);
}

void DeviceListScreen::animateSheetHeight(int target) {
    if (!sheet) return;
    // Caps the request at the room left, but never below the resting height. With room 300 and
    // resting height 56, a request for 500 ends at 300; with room 40, a request for 56 still gets
    // 56.
    const int end = std::min(std::max(availableSheetHeight(), sheetTargetHeight()), target);
    // Parented to the sheet because fitSheetAroundNotice finds running animations among its
    // children. The property moves only the maximum; the valueChanged handler moves the minimum
    // with it and keeps the globe and the control in step.
    auto* animation = new QPropertyAnimation(sheet, "maximumHeight", sheet);
    animation->setDuration(kAnimationMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(sheet->height());
    animation->setEndValue(end);
    connect(animation, &QPropertyAnimation::valueChanged, this, [this](const QVariant& value) {
        setSheetHeight(value.toInt());
        layoutGlobeArea();
        positionConnectControl();
    });
    connect(animation, &QPropertyAnimation::finished, this, [this, end] {
        setSheetHeight(end);
        layoutGlobeArea();
        positionConnectControl();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void DeviceListScreen::syncSheetHeight() {
    // An open or dragged sheet has a height of its own, which a change of card must not reset.
    if (!sheet || sheetOpen || dragMoved) return;
    const int target = sheetTargetHeight();
    if (sheet->minimumHeight() == target && sheet->maximumHeight() == target) return;
    setSheetHeight(target);
    // The new height reaches the dock only when the layout has run, so placing the control now
    // would use the old position.
    QTimer::singleShot(0, this, [this] {
        layoutGlobeArea();
        positionConnectControl();
    });
}

void DeviceListScreen::fitSheetAroundNotice() {
    if (!sheet || dragging) return;
    const int room = std::max(availableSheetHeight(), sheetTargetHeight());
    // Remembers the room while a notice shows, or 0 without one, and takes the former value to
    // tell whether the sheet filled it.
    const int previousRoom = std::exchange(noticeRoom, noticePlace->isHidden() ? 0 : room);
    // An open sheet that filled its room fills it again, as a notice comes, changes or goes; one opening is such a
    // sheet already, and its animation would end at the height it set out for.
    const auto opening = sheet->findChildren<QPropertyAnimation*>();
    // If the notice goes and room grows from 300 to 380, a sheet at 300 counts as full and grows,
    // while one at 250 stays. When a notice first comes, the former room is 0, so a sheet at least
    // as tall as the new room is shrunk to it.
    const int filled = previousRoom > 0 ? std::min(previousRoom, room) : room;
    if (!sheetOpen || (opening.isEmpty() && sheet->maximumHeight() < filled)) return;
    // Stopped before the height is set, or its next step would overwrite it. An animation stopped
    // early emits no finished signal, so its old end isn't applied either.
    for (auto* animation : opening) animation->stop();
    setSheetHeight(std::min(room, openSheetHeight));
}

void DeviceListScreen::setListExpanded(bool expanded) {
    listExpanded = expanded;
    updateEmptyState();
    // filterDockDrag sets sheetOpen before calling here, so a sheet it has already moved isn't
    // animated a second time.
    if (expanded != sheetOpen) {
        sheetOpen = expanded;
        animateSheetHeight(expanded ? openSheetHeight : sheetTargetHeight());
    }
    listPage->setVisible(true);
    listPage->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    listPage->setMinimumHeight(0);
    listPage->setMaximumHeight(QWIDGETSIZE_MAX);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    if (expanded) {
        list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    } else {
        list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // With no scroll bar and the wheel swallowed, the user couldn't bring the current row back
        // into the collapsed sheet, so it is scrolled to the top here.
        QTimer::singleShot(kCollapseScrollMs, this, [this] {
            if (QListWidgetItem* current = list->currentItem())
                list->scrollToItem(current, QAbstractItemView::PositionAtTop);
        });
    }
    updateExpandHints();
}

void DeviceListScreen::showServerList() {
    cardScroll->verticalScrollBar()->setValue(0);
    expandFromRow();
}

// Looks the hints up by object name on each call, so rows added since the last one are covered.
void DeviceListScreen::updateExpandHints() {
    for (QPushButton* hint : list->findChildren<QPushButton*>(QStringLiteral("serverRowExpandHint")))
        hint->setVisible(!listExpanded);
}

bool DeviceListScreen::isInsideList(QObject* watched) const {
    if (watched == addServerCard) return true;
    for (QObject* each = watched; each; each = each->parent())
        if (each == list || each == addServerCard) return true;
    return false;
}

// Climbs from the object for each row, so a click on a label deep in a row still finds it. An item
// without a widget can't match, and empty space in the list gives nullptr.
QWidget* DeviceListScreen::rowWidgetOf(QObject* watched) const {
    for (int i = 0; i < list->count(); ++i) {
        QWidget* row = list->itemWidget(list->item(i));
        for (QObject* each = watched; each; each = each->parent())
            if (each == row) return row;
    }
    return nullptr;
}

// Turns a press on the dock or its cap into a drag or a click; true means the event is consumed.
// Only a move beyond the drag distance makes it a drag, otherwise the release toggles the sheet.
bool DeviceListScreen::filterDockDrag(QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* press = static_cast<QMouseEvent*>(event);
            if (press->button() != Qt::LeftButton) return true;
            dragging = true;
            dragMoved = false;
            // Global coordinates, because the dock moves with the sheet and local ones would shift
            // under the pointer.
            dragStartY = qRound(press->globalPosition().y());
            dragStartHeight = sheet->height();
            return true;
        }
        case QEvent::MouseMove: {
            if (!dragging) return false;
            const int dy = dragStartY - qRound(static_cast<QMouseEvent*>(event)->globalPosition().y());
            // Tested only until the drag has begun, so the pointer may later return close to its
            // start and the sheet still follows.
            if (!dragMoved && std::abs(dy) < QApplication::startDragDistance()) return true;
            dragMoved = true;
            const int target = sheetTargetHeight();
            // Moving up gives a positive dy. From 56 with room 300, 100 up gives 156 and 400 up
            // gives 300; moving down stops at the resting height.
            setSheetHeight(std::max(target, std::min(std::max(availableSheetHeight(), target), dragStartHeight + dy)));
            layoutGlobeArea();
            positionConnectControl();
            return true;
        }
        case QEvent::MouseButtonRelease: {
            if (!dragging) return false;
            dragging = false;
            if (dragMoved) {
                dragMoved = false;
                const bool open = sheet->height() > sheetTargetHeight() + kOpenThreshold;
                // Set before setListExpanded, which then starts no animation: a sheet dragged open
                // stays where it was let go, and only closing is animated.
                sheetOpen = open;
                if (!open) animateSheetHeight(sheetTargetHeight());
                if (open != listExpanded) setListExpanded(open);
            } else {
                sheetOpen = !sheetOpen;
                animateSheetHeight(sheetOpen ? openSheetHeight : sheetTargetHeight());
                setListExpanded(sheetOpen);
            }
            return true;
        }
        default:
            return false;
    }
}

// While collapsed, the list acts as one big button: a press anywhere but on a real button expands
// it and selects nothing.
bool DeviceListScreen::filterCollapsedList(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::Wheel) return true;
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseButtonRelease)
        return false;
    // The press that chose a row was consumed by filterExpandedList. If the list has collapsed
    // before the button comes up, this release belongs to that press and is dropped.
    if (type == QEvent::MouseButtonRelease && swallowNextRelease) {
        swallowNextRelease = false;
        return true;
    }
    if (isInsideButton(watched)) return false;
    if (!isInsideList(watched)) return false;
    if (type == QEvent::MouseButtonRelease) return true;
    setListExpanded(true);
    return true;
}

bool DeviceListScreen::filterExpandedList(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick) return false;
    if (isInsideButton(watched)) return false;
    QWidget* row = rowWidgetOf(watched);
    // Presses on empty space are left to the list.
    if (!row) return false;
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        if (list->itemWidget(item) != row) continue;
        // A row with no server behind it opens the setup guide instead of being selected.
        if (!serverForItem.contains(item)) {
            emit showSetupGuideRequested();
            return true;
        }
        selectServerRow(item);
        swallowNextRelease = true;
        return true;
    }
    return false;
}

bool DeviceListScreen::eventFilter(QObject* watched, QEvent* event) {
    if (list && watched == list->viewport() && event->type() == QEvent::Resize) {
        auto* resize = static_cast<QResizeEvent*>(event);
        // Only shrinking can push the current row out of view. The check waits for the event loop,
        // so the list has handled its resize first.
        if (resize->size().height() < resize->oldSize().height())
            QTimer::singleShot(0, this, &DeviceListScreen::ensureCurrentItemVisible);
    }
    // The status line is elided to the dock's width.
    if (watched == dock && event->type() == QEvent::Resize) updateConnectDock();
    // The control stands on the dock and the globe fills its area, wherever the column puts them.
    if (watched == dock && event->type() == QEvent::Move) positionConnectControl();
    if (globeArea && watched == globeArea->viewport() && event->type() == QEvent::Resize) layoutGlobeArea();
    // These events also arrive while the window itself is hidden, which matches the isHidden()
    // tests in the height calculation.
    if (watched == noticePlace && (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent ||
                                   event->type() == QEvent::LayoutRequest))
        fitSheetAroundNotice();
    if ((watched == dock || watched == dragArea) && sheet && filterDockDrag(event)) return true;
    if (list && isInsideList(watched)) {
        // A press that expands the list returns at once, so the same press can't also choose a row
        // below.
        if (!listExpanded && filterCollapsedList(watched, event)) return true;
        if (listExpanded && filterExpandedList(watched, event)) return true;
    }
    return QWidget::eventFilter(watched, event);
}

void DeviceListScreen::ensureCurrentItemVisible() {
    if (!list || connectionUIState != Idle || !list->currentItem()) return;
    const QRect rect = list->visualItemRect(list->currentItem());
    const int viewportHeight = list->viewport()->height();
    // QRect's bottom is inclusive: a row of height 60 at top 0 ends at 59 and just fits a viewport
    // of 60. A row as tall as the viewport is aligned by its top, so its beginning shows.
    if (rect.top() < 0 || rect.bottom() >= viewportHeight)
        list->scrollToItem(list->currentItem(), rect.height() >= viewportHeight ? QAbstractItemView::PositionAtTop
                                                                                : QAbstractItemView::EnsureVisible);
}

void DeviceListScreen::layoutGlobeArea() {
    if (!globeArea || !globeContainer) return;
    const int w = globeArea->viewport()->width();
    const int h = globeArea->viewport()->height();
    // A viewport not yet laid out has no size; the globe keeps the one it has.
    if (w <= 0 || h <= 0) return;
    globeContainer->setFixedSize(w, h);
}

// Places the cap, the drag area and the button from the dock's current position. The order of the
// raises matters: the button must end above the drag area, or its clicks would start a drag.
void DeviceListScreen::positionConnectControl() {
    if (!connectButton || !dock) return;
    const QPoint p = dock->mapTo(mainContainer, QPoint(0, 0));
    const QRect capRect(p.x(), p.y() - kCapHeight, dock->width(), kCapHeight);
    dockCap->setGeometry(capRect);
    dockCap->raise();
    // This runs on every animation step, so the mask is rebuilt only when the geometry changes.
    // The mask lets clicks beside the curved cap through.
    if (dragArea->geometry() != capRect) {
        dragArea->setGeometry(capRect);
        dragArea->setMask(QRegion(ConnectDockCap::capPath(capRect.width()).toFillPolygon().toPolygon()));
    }
    dragArea->raise();
    const int x =
        std::min(mainContainer->width() - connectButton->width(), p.x() + (dock->width() - connectButton->width()) / 2);
    // Puts the button's centre 22 pixels above the dock: with the dock at 500 and a button 96
    // high, y is 430 and the centre 478.
    const int y = p.y() - (connectButton->height() / 2 + 22);
    connectButton->move(std::max(0, x), std::max(0, y));
    connectButton->raise();
}

void DeviceListScreen::positionAddServerRow() {
    if (!addServerCard || !listPage) return;
    int w = listPage->width();
    // So narrow a page is taken as not laid out yet, and the width comes from the screen less its
    // margins.
    if (w <= 50) {
        const QMargins margins = mainLayout->contentsMargins();
        w = width() - margins.left() - margins.right();
    }
    addServerCard->setGeometry(8, 8, w - 16, 60);
    addServerCard->raise();
}

void DeviceListScreen::positionWebSocketStatusWidget() {
    if (!badge) return;
    // A screen 400 wide gives a badge of 380 at x 10. At 300 the badge keeps 320 and x becomes
    // -10, so it overhangs both sides equally.
    badge->setFixedWidth(std::max(320, width() - 20));
    const int x = (width() - badge->width()) / 2;
    Logger::debug(QStringLiteral("DeviceListScreen::positionWebSocketStatusWidget() - Moving to (%1, %2), widget "
                                 "visible: %3, size: %4x%5")
                      .arg(x)
                      .arg(0)
                      .arg(badge->isVisible() ? 1 : 0)
                      .arg(badge->width())
                      .arg(badge->height()),
                  QString(), 0);
    badge->move(x, 0);
    badge->raise();
}

void DeviceListScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Sizes are dependable only after the first layout. The globe gets globeAreaHeight first,
    // which layoutGlobeArea replaces once the viewport has a size.
    QTimer::singleShot(0, this, [this] {
        const int viewportWidth = globeArea->viewport()->width();
        globeContainer->setFixedSize(viewportWidth > 0 ? viewportWidth : globeArea->width(), globeAreaHeight);
        layoutGlobeArea();
        positionConnectControl();
        positionWebSocketStatusWidget();
        positionAddServerRow();
    });
}

void DeviceListScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (sheet) {
        const int available = std::max(availableSheetHeight(), sheetTargetHeight());
        // Only shrinks: a sheet that still fits keeps its height when the window grows.
        if (available < sheet->maximumHeight()) setSheetHeight(available);
    }
    layoutGlobeArea();
    positionConnectControl();
    positionWebSocketStatusWidget();
    positionAddServerRow();
}
