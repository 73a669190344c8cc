/*
 * Stacks rows without gaps and paints thin separators between those that are shown. The lines are
 * worked out afresh at each paint from the rows' positions, so nothing has to be kept in step when
 * rows come and go; the event filter only asks for the repaint.
 */
#include "UI/Widgets/SettingsGroup.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "UI/Theme/ThemeManager.h"

namespace {

constexpr int kSeparatorInset = 14;
constexpr double kSeparatorAlphaScale = 0.7;

}  // namespace

SettingsGroup::SettingsGroup(QWidget* parent) : QFrame(parent), layout(new QVBoxLayout(this)) {
    setObjectName("settingsGroup");
    setAttribute(Qt::WA_StyledBackground);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, qOverload<>(&QWidget::update));
}

void SettingsGroup::addRow(QWidget* row) {
    row->setParent(this);
    layout->addWidget(row);
    row->installEventFilter(this);
}

bool SettingsGroup::eventFilter(QObject* watched, QEvent* event) {
    // These events follow a row's own show or hide, which changes which row comes first and so has
    // no line above it.
    if (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent) update();
    return QFrame::eventFilter(watched, event);
}

void SettingsGroup::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QColor separator = ThemeManager::instance()->borderColor();
    separator.setAlphaF(separator.alphaF() * kSeparatorAlphaScale);
    QPainter painter(this);
    bool first = true;
    for (int i = 0; i < layout->count(); ++i) {
        QWidget* row = layout->itemAt(i)->widget();
        if (!row || !row->isVisibleTo(this)) continue;
        // The line straddles the row's top edge and runs from the inset to the right border: in a
        // 300 px frame, from x 14 to 300.
        if (!first)
            painter.fillRect(QRectF(kSeparatorInset, row->geometry().top() - 0.5, width() - kSeparatorInset, 1),
                             separator);
        first = false;
    }
}
