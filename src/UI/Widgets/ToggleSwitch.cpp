/*
 * Paints a switch over a stock check box and slides its knob when the checked state changes. A
 * click, also one from assistive technology, ends in nextCheckState, which either flips the box or
 * passes the wish to the request handler. A real change of state emits toggled, which starts the
 * animation, and its steps store the knob position and repaint. Colours are read from the theme at
 * paint time, so a theme change needs just a repaint.
 */
#include "UI/Widgets/ToggleSwitch.h"

#include <QAccessibleWidget>
#include <QPainter>
#include <QVariantAnimation>

#include "UI/Theme/ThemeManager.h"

namespace {

constexpr int kTrackWidth = 40;
constexpr int kTrackHeight = 24;
constexpr int kKnobSide = 18;
constexpr int kKnobInset = 3;
// Track width less the knob and both insets: 40 - 18 - 2 * 3 = 16.
constexpr int kKnobTravel = 16;
constexpr int kAnimationMs = 140;
constexpr double kDisabledSwitchOpacity = 0.45;

// Assistive technology's toggle must go through the same path as a click, or it would skip the request handler
// (the stock check box interface sets the state directly).
class AccessibleToggleSwitch : public QAccessibleWidget {
public:
    explicit AccessibleToggleSwitch(ToggleSwitch* toggle) : QAccessibleWidget(toggle, QAccessible::CheckBox) {}

    QAccessible::State state() const override {
        QAccessible::State current = QAccessibleWidget::state();
        current.checkable = true;
        current.checked = toggle()->isChecked();
        return current;
    }
    QStringList actionNames() const override { return {toggleAction()}; }
    void doAction(const QString& actionName) override {
        if (actionName == toggleAction() && toggle()->isEnabled()) toggle()->click();
    }

private:
    ToggleSwitch* toggle() const { return static_cast<ToggleSwitch*>(widget()); }
};

QAccessibleInterface* accessibleToggleSwitch(const QString&, QObject* object) {
    // The factory is also offered other objects and must answer null for them. ToggleSwitch has no
    // Q_OBJECT macro, so its class name reads as QCheckBox and only the C++ type tells it apart.
    auto* toggle = dynamic_cast<ToggleSwitch*>(object);
    return toggle ? new AccessibleToggleSwitch(toggle) : nullptr;
}

}  // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent) : QCheckBox(parent), animation(new QVariantAnimation(this)) {
    // Factories are global to the process, so the static installs this one once, at the first
    // switch.
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(accessibleToggleSwitch);
        return true;
    }();
    Q_UNUSED(accessibleInstalled);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_LayoutUsesWidgetRect);
    animation->setDuration(kAnimationMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        knob = value.toDouble();
        update();
    });
    connect(this, &QCheckBox::toggled, this, &ToggleSwitch::animateKnob);
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, qOverload<>(&QWidget::update));
}

void ToggleSwitch::setToggleRequestHandler(ToggleRequestHandler handler) { requestHandler = std::move(handler); }

bool ToggleSwitch::isKnobMoving() const { return animation->state() == QAbstractAnimation::Running; }

QSize ToggleSwitch::sizeHint() const { return {kTrackWidth, kTrackHeight}; }

QSize ToggleSwitch::minimumSizeHint() const { return {kTrackWidth, kTrackHeight}; }

// The whole widget takes the click, not just the area where the style would put the box and its
// label.
bool ToggleSwitch::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void ToggleSwitch::nextCheckState() {
    if (!requestHandler) {
        QCheckBox::nextCheckState();
        return;
    }
    // The box stays as it is; the handler receives the state wished for, true when the switch is
    // off.
    requestHandler(!isChecked());
}

void ToggleSwitch::animateKnob(bool checked) {
    animation->stop();
    const double target = checked ? 1.0 : 0.0;
    if (isVisible()) {
        // Starting from the current position lets a change in mid-slide turn back from there
        // without a jump.
        animation->setStartValue(knob);
        animation->setEndValue(target);
        animation->start();
        return;
    }
    knob = target;
    update();
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    ThemeManager* theme = ThemeManager::instance();
    // At rest the checked state decides, so the picture is right even if the state changed with
    // signals blocked and animateKnob did not run.
    const double position = isKnobMoving() ? knob : (isChecked() ? 1.0 : 0.0);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    if (!isEnabled()) painter.setOpacity(kDisabledSwitchOpacity);
    const QRectF track((width() - kTrackWidth) / 2, (height() - kTrackHeight) / 2, kTrackWidth, kTrackHeight);
    const double radius = kTrackHeight / 2.0;
    painter.setBrush(theme->isDarkMode() ? QColor(255, 255, 255, 46) : QColor(0, 40, 60, 46));
    painter.drawRoundedRect(track, radius, radius);
    QColor accent = theme->accentColor();
    // The accent fades in over the neutral track: halfway it has alpha 0.5 and the knob starts 3 +
    // 16 * 0.5 = 11 from the left of the track.
    accent.setAlphaF(position);
    painter.setBrush(accent);
    painter.drawRoundedRect(track, radius, radius);
    const QRectF knobRect(track.left() + kKnobInset + kKnobTravel * position, track.top() + kKnobInset, kKnobSide,
                          kKnobSide);
    painter.setBrush(QColor(0, 0, 0, 40));
    painter.drawEllipse(knobRect.translated(0, 1));
    painter.setBrush(Qt::white);
    painter.drawEllipse(knobRect);
    if (hasFocus() && focusPolicy() != Qt::NoFocus && !underMouse()) {
        QColor ring = theme->accentColor();
        ring.setAlpha(120);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(ring, 1.5, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.drawRoundedRect(track.adjusted(-1.5, -1.5, 1.5, 1.5), 13.5, 13.5);
    }
}
