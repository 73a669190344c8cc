/*
 * Builds a title, a message and two buttons into a card and slides it over the host. One value,
 * progress, runs from 0 (out of sight) to 1 (open) and sets both the card's position and the
 * darkness of the backdrop. The constructor shows the overlay and starts the slide itself. Cancel,
 * confirm, a press and Escape all lead to finish(), which accepts the first answer, plays the
 * slide backwards and lets the overlay delete itself at the end.
 */
#include "UI/Overlays/PromptOverlay.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "UI/Overlays/InApp.h"
#include "UI/Theme/ThemeManager.h"

namespace {

constexpr const char* kSheetName = "inAppPromptSheet";

QString transparentSheet(const char* name) {
    return QStringLiteral("QWidget#%1 { background: transparent; }").arg(name);
}

QLabel* sheetLabel(QWidget* parent, const QString& text, const QColor& colour) {
    auto* label = new QLabel(text, parent);
    // Plain text keeps characters that look like markup in a caller's title or message from being
    // interpreted.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet(InApp::labelStyleSheetFor(colour));
    return label;
}

QPushButton* sheetButton(QWidget* parent, const QString& text, const QString& styleSheet) {
    auto* button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::TabFocus);
    button->setStyleSheet(styleSheet);
    return button;
}

}  // namespace

PromptOverlay::PromptOverlay(QWidget* host, const QString& title, const QString& message, const QString& confirmText,
                             bool destructive, std::function<void()> confirm)
    : QWidget(host), onConfirm(std::move(confirm)) {
    ThemeManager* theme = ThemeManager::instance();
    setObjectName(kOpenName);
    setFocusPolicy(Qt::StrongFocus);
    setStyleSheet(transparentSheet(kOpenName));

    sheet = new QFrame(this);
    sheet->setObjectName(kSheetName);
    sheet->setStyleSheet(InApp::sheetCardStyleSheet(kSheetName));
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(18, 16, 18, 14);
    column->setSpacing(8);
    QLabel* titleLabel = sheetLabel(sheet, title, theme->textColor());
    QFont titleFont = titleLabel->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() + 2);
    titleFont.setWeight(QFont::DemiBold);
    titleLabel->setFont(titleFont);
    column->addWidget(titleLabel);
    column->addWidget(sheetLabel(sheet, message, theme->secondaryTextColor()));
    column->addSpacing(6);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    QPushButton* cancel = sheetButton(sheet, QCoreApplication::translate("UpdateDialog", "Cancel"),
                                      InApp::sheetButtonStyleSheet(false, false));
    QPushButton* confirmButton = sheetButton(sheet, confirmText, InApp::sheetButtonStyleSheet(true, destructive));
    buttons->addWidget(cancel, 1);
    buttons->addWidget(confirmButton, 1);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, [this] { finish(false); });
    connect(confirmButton, &QPushButton::clicked, this, [this] { finish(true); });

    animation = new QVariantAnimation(this);
    animation->setDuration(kSlideMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    // Moving the card repaints only the area around it, so update() is needed for the backdrop,
    // whose alpha changes everywhere.
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        progress = value.toDouble();
        layoutSheet();
        update();
    });

    host->installEventFilter(this);
    setGeometry(host->rect());
    // Laid out while progress is still 0, so the first painted frame has the card below the bottom
    // edge.
    layoutSheet();
    show();
    raise();
    // The overlay itself takes the focus: Escape works at once and neither button is preselected.
    setFocus(Qt::OtherFocusReason);
    animateTo(1.0);
}

PromptOverlay::~PromptOverlay() {
    if (parentWidget()) parentWidget()->removeEventFilter(this);
}

void PromptOverlay::animateTo(double target) {
    animation->stop();
    animation->setStartValue(progress);
    animation->setEndValue(target);
    animation->start();
}

void PromptOverlay::layoutSheet() {
    const int width = std::max(0, this->width() - 2 * InApp::kSheetMargin);
    sheet->setFixedWidth(width);
    const int layoutHeight = sheet->layout()->hasHeightForWidth() ? sheet->layout()->heightForWidth(width) : 0;
    const int height = layoutHeight > 0 ? layoutHeight : sheet->sizeHint().height();
    sheet->resize(width, height);
    // How far the card is pushed below its resting place: nothing at progress 1, and at 0 its
    // height plus the margin, which puts its top edge exactly on the overlay's bottom edge.
    const int hidden = static_cast<int>((1.0 - progress) * (height + InApp::kSheetMargin));
    sheet->move(InApp::kSheetMargin, this->height() - height - InApp::kSheetMargin + hidden);
}

void PromptOverlay::finish(bool confirmed) {
    // A double click on confirm or a press during the closing slide ends here, so onConfirm cannot
    // run twice.
    if (closing) return;
    closing = true;
    // The new name keeps a search for kOpenName from finding a prompt already answered; the style
    // sheet selects by name and has to change with it.
    setObjectName(kClosingName);
    setStyleSheet(transparentSheet(kClosingName));
    // Connected only now, because the end of the opening slide would otherwise delete the prompt.
    connect(animation, &QVariantAnimation::finished, this, &QObject::deleteLater);
    animateTo(0.0);
    // Runs last, with the closing already under way, so a callback that opens another prompt does
    // not meet this one under its open name.
    if (confirmed && onConfirm) onConfirm();
}

bool PromptOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        layoutSheet();
    }
    return QWidget::eventFilter(watched, event);
}

void PromptOverlay::mousePressEvent(QMouseEvent* event) {
    event->accept();
    finish(false);
}

void PromptOverlay::keyPressEvent(QKeyEvent* event) {
    event->accept();
    if (event->key() == Qt::Key_Escape) finish(false);
}

void PromptOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, static_cast<int>(progress * InApp::kBackdropAlpha)));
}

bool PromptOverlay::focusNextPrevChild(bool next) { return InApp::cycleFocus(this, next); }
