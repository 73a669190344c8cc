/*
 * Paints a round button whose colours, ring and glyph follow a connection state. The setters store
 * values and ask for a repaint; paintEvent() then lays down a cached relief, the ring, the turning
 * arc of an animated state, a glow and the glyph. The clock gives the arc its angle, while the
 * timer only asks for frames. setState(), showEvent() and hideEvent() together keep the timer
 * running just while the state is animated and the control is visible.
 */
#include "UI/Widgets/ConnectControl.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>
#include <algorithm>

#include "UI/Widgets/IconHelpers.h"

namespace {

constexpr int kControlSide = 150;
// Lengths are given on a 220-unit square and scaled to the 150 px control: the face radius of 84
// becomes about 57.3 px.
constexpr double kScale = 150.0 / 220.0;
constexpr double design(double length) { return length * kScale; }

const double kFaceRadius = design(84);
constexpr double kCrossArm = 0.62;
const double kDiscRadius = design(93);
const double kReliefOffset = design(7);
const double kReliefBlur = design(12.5);
const double kRimShadeRadius = design(94);
const double kTrackRadius = design(97);
const double kArcWidth = design(6.5);
// Twice the track radius (194 = 2 × 97), so the moving arc lies exactly on its track; change the
// two together.
const double kArcSide = design(194);
const double kGlyphHalfSide = design(22.68);
const double kGlyphWidth = design(5.67);
constexpr double kGlowRadius = 21.6;
constexpr int kAnimationFrameMs = 16;
constexpr int kTurnMs = 1400;
constexpr double kDisabledControlOpacity = 0.45;

// Solid up to about the core radius, then fading to nothing at core + blur.
void drawSoftDisc(QPainter& painter, const QPointF& centre, double core, double blur, const QColor& colour) {
    const double outer = core + blur;
    QRadialGradient gradient(centre, outer);
    // The same colour at zero alpha, so the fade changes only in opacity and not in hue.
    QColor clear = colour;
    clear.setAlpha(0);
    gradient.setColorAt(0, colour);
    // For a core of 61.4 and an outer radius of 69.9 the fade starts at 0.86. The lower bound
    // keeps a tiny core from giving a negative position, which a gradient does not accept.
    gradient.setColorAt(std::max(core / outer - 0.02, 0.0), colour);
    gradient.setColorAt(1, clear);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(centre, outer, outer);
}

// The reverse of the soft disc: clear up to 80% of the radius, full colour at the edge. Moved by a
// positive offset, it colours the upper-left rim of the face, which then lies about 64.0 px from
// the shade's centre, close to the 64.1 px radius; the lower-right rim is only 50.5 px away and
// stays clear.
void drawRimShade(QPainter& painter, const QPointF& centre, const QPointF& offset, const QColor& colour) {
    const QPointF at = centre + offset;
    QRadialGradient gradient(at, kRimShadeRadius);
    QColor clear = colour;
    clear.setAlpha(0);
    gradient.setColorAt(0, clear);
    gradient.setColorAt(0.8, clear);
    gradient.setColorAt(1, colour);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(at, kRimShadeRadius, kRimShadeRadius);
}

QColor withAlphaF(QColor colour, double alpha) {
    // Replaces the alpha the colour had; it does not multiply it.
    colour.setAlphaF(std::clamp(alpha, 0.0, 1.0));
    return colour;
}

}  // namespace

ConnectControl::ConnectControl(QWidget* parent) : QAbstractButton(parent), animationTimer(new QTimer(this)) {
    setFixedSize(kControlSide, kControlSide);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet("background: transparent; border: none;");
    animationTimer->setInterval(kAnimationFrameMs);
    // A frame reads the clock when it paints, so late or merged frames make the turn coarser but
    // not slower.
    connect(animationTimer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void ConnectControl::setColors(const QColor& color, bool dark) {
    // The dock sets its colours at every change of the connection's state, mostly to the ones it had.
    if (color != dockColor || dark != darkTheme) relief = QPixmap();
    dockColor = color;
    darkTheme = dark;
    update();
}

void ConnectControl::setState(int newState) {
    // A repeated report of the same state must not restart the clock, or the arc would jump back
    // to the top.
    if (newState == state) return;
    state = newState;
    if (isAnimatedState()) {
        animationClock.restart();
        // While hidden only the clock runs; showEvent() starts the timer and the arc appears where
        // it would have got to.
        if (isVisible()) animationTimer->start();
    } else {
        animationTimer->stop();
    }
    update();
}

QColor ConnectControl::stateColor() const {
    switch (state) {
        case Connecting:
            return {26, 102, 230};
        case Connected:
            return {33, 189, 135};
        case Warning:
            return {255, 181, 0};
        case Failed:
            return {237, 66, 66};
        default:
            return darkTheme ? QColor(156, 174, 197) : QColor(77, 96, 112);
    }
}

// Parts from stateColor() for Idle and Disconnecting, and for Connecting on the dark theme; the
// ring keeps stateColor().
QColor ConnectControl::glyphColor() const {
    switch (state) {
        case Idle:
        case Disconnecting:
            return darkTheme ? QColor(231, 238, 245) : QColor(26, 31, 39);
        case Connecting:
            return darkTheme ? QColor(91, 155, 255) : stateColor();
        default:
            return stateColor();
    }
}

void ConnectControl::showEvent(QShowEvent* event) {
    QAbstractButton::showEvent(event);
    if (isAnimatedState()) animationTimer->start();
}

void ConnectControl::hideEvent(QHideEvent* event) {
    QAbstractButton::hideEvent(event);
    animationTimer->stop();
}

bool ConnectControl::hitButton(const QPoint& pos) const {
    // Only the round face takes a press: a point 55 px above the centre hits, while one 65 px
    // above it misses, though it is still on the control.
    return QLineF(QPointF(pos), QRectF(rect()).center()).length() <= kFaceRadius;
}

double ConnectControl::contentOpacity() const {
    // A disabled control keeps full strength while it is animated, so progress is not dimmed.
    return isEnabled() || isAnimatedState() ? 1.0 : kDisabledControlOpacity;
}

void ConnectControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const bool emphasised = state == Connected || state == Warning;
    const bool active = isDown() || emphasised || isAnimatedState();
    const double opacity = contentOpacity();

    paintRelief(painter, active);

    painter.setBrush(Qt::NoBrush);
    // The two factors multiply: a disabled idle ring gets 0.22 × 0.45, about 0.1.
    painter.setPen(QPen(withAlphaF(stateColor(), (emphasised ? 0.55 : 0.22) * opacity), emphasised ? 2.2 : 1.4,
                        Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawEllipse(centre, kFaceRadius - 1, kFaceRadius - 1);

    if (isAnimatedState()) drawArc(painter, centre);

    const QColor glyph = withAlphaF(glyphColor(), opacity);
    if (emphasised || state == Connecting) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(withAlphaF(glyph, 0.16), design(6), Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.drawEllipse(centre, kGlowRadius, kGlowRadius);
    }
    drawGlyph(painter, centre, glyph);
}

// The relief's soft discs and shades are radial gradients over the whole control, and the control repaints every
// 16 ms while it turns: the relief is drawn once for each look and colour.
void ConnectControl::paintRelief(QPainter& painter, bool active) {
    const qreal ratio = devicePixelRatioF();
    // setColors() empties the pixmap to force a redraw; the other tests catch a flipped look and a
    // move to a screen of another scale. Size needs no test because the constructor fixes it.
    if (relief.isNull() || reliefActive != active || relief.devicePixelRatio() != ratio) {
        relief = transparentPixmap(size(), ratio);
        QPainter reliefPainter(&relief);
        reliefPainter.setRenderHint(QPainter::Antialiasing);
        drawRelief(reliefPainter, QRectF(rect()).center(), active);
        reliefActive = active;
    }
    painter.drawPixmap(0, 0, relief);
}

void ConnectControl::drawRelief(QPainter& painter, const QPointF& centre, bool active) const {
    const QColor shadow = darkTheme ? QColor(0, 0, 0, 115) : QColor(0, 52, 74, 60);
    const QColor highlight = darkTheme ? QColor(58, 79, 99, 90) : QColor(255, 255, 255, 150);
    const QPointF offset(kReliefOffset, kReliefOffset);
    // Offset, core and blur reach 4.8 + 61.4 + 8.5 = 74.7 px from the centre, just inside the half
    // side of 75; larger values would be cut off at the widget's edge.
    drawSoftDisc(painter, centre + offset, kDiscRadius - 2, kReliefBlur, shadow);
    drawSoftDisc(painter, centre - offset, kDiscRadius - 2, kReliefBlur, highlight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(dockColor);
    painter.drawEllipse(centre, kDiscRadius, kDiscRadius);

    painter.save();
    QPainterPath face;
    face.addEllipse(centre, kFaceRadius, kFaceRadius);
    // The clip keeps the rim shades, which are wider than the face, off the surrounding disc;
    // restore() lifts it again.
    painter.setClipPath(face);
    painter.fillRect(rect(), dockColor);
    // At rest the highlight is upper left and the shadow lower right, so the face looks raised;
    // active swaps them and it looks pressed in.
    drawRimShade(painter, centre, offset, active ? shadow : highlight);
    drawRimShade(painter, centre, -offset, active ? highlight : shadow);
    painter.restore();
}

void ConnectControl::drawArc(QPainter& painter, const QPointF& centre) const {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(withAlphaF(stateColor(), 0.25), kArcWidth, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    painter.drawEllipse(centre, kTrackRadius, kTrackRadius);
    // One turn takes 1400 ms, so 350 ms gives 0.25. A clock never started gives 0.
    const double phase =
        animationClock.isValid() ? static_cast<double>(animationClock.elapsed() % kTurnMs) / kTurnMs : 0.0;
    const QColor arc = darkTheme ? QColor(255, 255, 255, 215) : withAlphaF(stateColor(), 0.9);
    painter.setPen(QPen(arc, kArcWidth, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    const QRectF square(centre.x() - kArcSide / 2, centre.y() - kArcSide / 2, kArcSide, kArcSide);
    // Qt counts in sixteenths of a degree, anticlockwise from three o'clock. Phase 0 starts at 90,
    // the top, and 0.25 at 0, the right, so the arc turns clockwise; the negative span draws 108
    // degrees clockwise from there.
    painter.drawArc(square, static_cast<int>((90.0 - 360.0 * phase) * 16), -108 * 16);
}

void ConnectControl::drawGlyph(QPainter& painter, const QPointF& centre, const QColor& glyph) const {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(glyph, kGlyphWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF boxCentre(centre.x(), centre.y() + design(2));
    const double r = kGlyphHalfSide;
    const QRectF box(boxCentre.x() - r, boxCentre.y() - r, 2 * r, 2 * r);
    // A press after a failure clears it (the list opens to choose again): a cross, not a retry arrow, which would
    // promise a connection the press does not make.
    if (state == Failed) {
        // The arm is about 9.6 px, so the cross's corners lie 13.6 px from its centre, inside the
        // 15.5 px radius of the ring drawn for the other states.
        const double arm = r * kCrossArm;
        painter.drawLine(boxCentre + QPointF(-arm, -arm), boxCentre + QPointF(arm, arm));
        painter.drawLine(boxCentre + QPointF(-arm, arm), boxCentre + QPointF(arm, -arm));
        return;
    }
    // Runs from 125 to 415 degrees, which is 55, leaving a 70-degree gap centred on the top for
    // the stem below.
    painter.drawArc(box, 125 * 16, 290 * 16);
    painter.drawLine(QPointF(centre.x(), box.top() - design(3)), QPointF(centre.x(), boxCentre.y() - design(1)));
}
