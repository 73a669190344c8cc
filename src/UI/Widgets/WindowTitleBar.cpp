/*
 * Builds a fixed-height row of icon, title and buttons to stand in for a window's own title bar,
 * and moves the window when that row is dragged. A left press records the pointer and the window's
 * frame corner in global coordinates, moves place the window from those two points, and the left
 * release ends the drag. Button clicks leave as signals for the window to act on. Colours come
 * from the theme manager, at construction and again on each theme change.
 */
#include "UI/Widgets/WindowTitleBar.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QToolButton>

#include "UI/Theme/ThemeManager.h"

namespace {

constexpr int kTitleBarHeight = 40;
constexpr int kTitleBarIconSide = 20;

// applyTheme fills the places: %1 is the text colour, %2 the hover fill and %3 the pressed fill.
const QString kButtonSheet = QStringLiteral(
    "QToolButton {    background: transparent;    color: %1;    border: none;    padding: 2px 8px;    font-weight: "
    "600;}QToolButton:hover {    background-color: %2;}QToolButton:pressed {    background-color: "
    "%3;}QToolButton::menu-indicator {    image: none;}");

QToolButton* makeBarButton(QWidget* parent, const char* name, QChar glyph, const QString& tip) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setText(glyph);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoRaise(true);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    return button;
}

}  // namespace

WindowTitleBar::WindowTitleBar(QWidget* parent) : QWidget(parent) {
    setObjectName("WindowTitleBar");
    setFixedHeight(kTitleBarHeight);
    // Without this attribute a QWidget subclass does not paint the background its style sheet asks
    // for.
    setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 8, 0);
    row->setSpacing(10);

    iconLabel = new QLabel(this);
    const QPixmap icon(":/resources/icons/AppIcon.ico");
    if (!icon.isNull())
        iconLabel->setPixmap(
            icon.scaled(kTitleBarIconSide, kTitleBarIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    row->addWidget(iconLabel);
    titleLabel = new QLabel(tr("Quillmere"), this);
    titleLabel->setObjectName("WindowTitleBarTitle");
    row->addWidget(titleLabel);
    row->addStretch(1);

    minimizeButton = makeBarButton(this, "WindowTitleBarMinimizeButton", QChar(0x2013), tr("Minimize"));
    minimizeButton->hide();
    closeButton = makeBarButton(this, "WindowTitleBarCloseButton", QChar(0x00D7), tr("Close"));
    connect(minimizeButton, &QToolButton::clicked, this, &WindowTitleBar::minimizeRequested);
    connect(closeButton, &QToolButton::clicked, this, &WindowTitleBar::closeRequested);
    row->addWidget(minimizeButton);
    row->addWidget(closeButton);

    // Must come after the title label and both buttons exist, since it sets a style sheet on each
    // of them.
    applyTheme();
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &WindowTitleBar::applyTheme);
}

void WindowTitleBar::setTitle(const QString& title) { titleLabel->setText(title); }

void WindowTitleBar::applyTheme() {
    ThemeManager* theme = ThemeManager::instance();
    const bool dark = theme->isDarkMode();
    // The bar is set slightly apart from the card colour: darker(115) divides the HSV value by
    // 1.15 (92 becomes 80), lighter(104) multiplies it by 1.04 (200 becomes 208).
    const QColor background = dark ? theme->cardColor().darker(115) : theme->cardColor().lighter(104);
    QPalette filled = palette();
    filled.setColor(QPalette::Window, background);
    setPalette(filled);
    setAutoFillBackground(true);
    // The selector is the object name set in the constructor, so the border stays on the bar and
    // does not reach its children.
    setStyleSheet(QStringLiteral("#WindowTitleBar {    background-color: %1;    border-bottom: 1px solid %2;}")
                      .arg(ThemeManager::toRgbaString(background), theme->borderColor().name()));
    titleLabel->setStyleSheet(
        QStringLiteral("color: %1;font-weight: 600;font-size: 13px;").arg(theme->textColor().name()));
    QColor hover = theme->accentColor();
    // Alpha is out of 255, so a hover tints by about 47% in dark mode and 31% in light. These
    // colours go through toRgbaString because QColor::name() would drop the alpha.
    hover.setAlpha(dark ? 120 : 80);
    QColor pressed = theme->accentColor();
    pressed.setAlpha(dark ? 160 : 110);
    const QString buttons = kButtonSheet.arg(theme->textColor().name(), ThemeManager::toRgbaString(hover),
                                             ThemeManager::toRgbaString(pressed));
    minimizeButton->setStyleSheet(buttons);
    closeButton->setStyleSheet(buttons);
}

void WindowTitleBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    dragging = true;
    dragStartGlobalPos = event->globalPosition().toPoint();
    windowStartPos = window()->frameGeometry().topLeft();
    event->accept();
}

void WindowTitleBar::mouseMoveEvent(QMouseEvent* event) {
    QWidget* topLevel = window();
    if (!dragging || !topLevel) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPoint global = event->globalPosition().toPoint();
    // Measured from the fixed start points, not from the last move, so a stretch spent against the
    // screen edge adds no drift. Pressed at (500, 20) with the window at (400, 10), a pointer at
    // (530, 60) gives (430, 50).
    QPoint position = windowStartPos + (global - dragStartGlobalPos);
    // The screen under the pointer sets the limits, so a drag can cross to another monitor; with
    // no screen there, the position is used as it is.
    if (QScreen* screen = QGuiApplication::screenAt(global)) {
        const QRect area = screen->availableGeometry();
        const auto limit = [](int value, int low, int high) { return value > high ? high : std::max(value, low); };
        // For an area 1920 wide starting at 0 and a window 800 wide, right() is 1919, so x stays
        // within 0 and 1119.
        position.setX(limit(position.x(), area.left(), area.right() - topLevel->width()));
        position.setY(limit(position.y(), area.top(), area.bottom() - topLevel->height()));
    }
    topLevel->move(position);
    event->accept();
}

void WindowTitleBar::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing another button leaves a drag with the left one running.
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    dragging = false;
    event->accept();
}

// No maximise or restore on a double click.
void WindowTitleBar::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
