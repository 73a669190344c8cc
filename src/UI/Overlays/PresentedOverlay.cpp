/*
 * Embeds a caller's widget at the bottom of a host and follows that widget's own visibility: an
 * event filter sees the sheet being shown or hidden and shows or hides the backdrop with it. The
 * same filter watches the host, so a resize covers it again. A press on the backdrop or Escape
 * goes through dismiss(), which asks the caller's check and then closes the sheet; the hide event
 * that follows takes the backdrop away.
 */
#include "UI/Overlays/PresentedOverlay.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QStackedWidget>

#include "UI/Overlays/InApp.h"

PresentedOverlay::PresentedOverlay(QWidget* host, QWidget* presented, std::function<bool()> dismissCheck)
    : QWidget(host), sheet(presented), canDismiss(std::move(dismissCheck)) {
    setObjectName(kObjectName);
    setFocusPolicy(Qt::StrongFocus);
    setStyleSheet("QWidget#inAppPresentedOverlay { background: transparent; }");
    // A dialog becomes an embedded widget of the overlay.
    sheet->setParent(this, Qt::WindowFlags());
    sheet->installEventFilter(this);
    host->installEventFilter(this);
    connect(sheet, &QObject::destroyed, this, &QObject::deleteLater);
    // Switching pages in a stacked host can put the new page above its siblings, so the overlay
    // goes back on top each time.
    if (auto* stack = qobject_cast<QStackedWidget*>(host))
        connect(stack, &QStackedWidget::currentChanged, this, &QWidget::raise);
    setGeometry(host->rect());
    hide();
}

PresentedOverlay::~PresentedOverlay() {
    if (parentWidget()) parentWidget()->removeEventFilter(this);
}

void PresentedOverlay::layoutSheet() {
    // Setting the sheet's geometry can cause another layout request, which must not start a second
    // pass inside this one.
    if (layingOut || !sheet) return;
    layingOut = true;
    const int width = std::max(0, this->width() - 2 * InApp::kSheetMargin);
    int height = sheet->sizeHint().height();
    if (QLayout* layout = sheet->layout(); layout && layout->hasHeightForWidth()) {
        const int forWidth = layout->heightForWidth(width);
        if (forWidth > 0) height = forWidth;
    }
    // A sheet too tall for the host is cut to the room between the margins, and to 0 when there is
    // none.
    height = std::min(height, std::max(0, this->height() - 2 * InApp::kSheetMargin));
    sheet->setGeometry(InApp::kSheetMargin, this->height() - height - InApp::kSheetMargin, width, height);
    layingOut = false;
}

bool PresentedOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == sheet) {
        switch (event->type()) {
            // ShowToParent arrives even while this overlay is hidden, when the sheet would get no
            // ordinary Show event yet.
            case QEvent::ShowToParent:
                if (parentWidget()) setGeometry(parentWidget()->rect());
                layoutSheet();
                show();
                raise();
                setFocus(Qt::OtherFocusReason);
                break;
            case QEvent::HideToParent:
                hide();
                break;
            case QEvent::LayoutRequest:
                layoutSheet();
                break;
            default:
                break;
        }
    } else if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        layoutSheet();
    }
    return QWidget::eventFilter(watched, event);
}

void PresentedOverlay::dismiss() {
    if (!sheet) return;
    // An empty check counts as permission.
    if (canDismiss && !canDismiss()) return;
    sheet->close();
}

void PresentedOverlay::mousePressEvent(QMouseEvent* event) {
    event->accept();
    dismiss();
}

void PresentedOverlay::keyPressEvent(QKeyEvent* event) {
    event->accept();
    if (event->key() == Qt::Key_Escape) dismiss();
}

void PresentedOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, InApp::kBackdropAlpha));
}

bool PresentedOverlay::focusNextPrevChild(bool next) { return InApp::cycleFocus(this, next); }
