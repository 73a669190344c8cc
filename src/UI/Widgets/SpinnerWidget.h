/*
 * Keeps the timer, angle and look of the spinner; callers set the colour and segment count, while
 * showing and hiding the widget drive the animation.
 */
#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

// The busy indicator: a ring of graded dots that turns one step every 100 ms, only while shown.
class SpinnerWidget : public QWidget {
    Q_OBJECT

public:
    explicit SpinnerWidget(QWidget* parent = nullptr);

    void setColor(const QColor& newColor);
    void setSegmentCount(int count);
    void startIfVisible();
    void stop();

    int currentAngle() const { return angle; }
    bool isAnimating() const { return timer.isActive(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    void advance();

private:
    static constexpr int kStepIntervalMs = 100;
    static constexpr int kMinimumSegments = 3;

    QTimer timer;
    // Degrees clockwise, kept within 0 to 359 by advance().
    int angle = 0;
    QColor color = Qt::gray;
    int segmentCount = 10;
    // Bounds of the fade round the ring, multiplied by the alpha of color when painted.
    double minOpacity = 0.25;
    double maxOpacity = 1.0;
};
