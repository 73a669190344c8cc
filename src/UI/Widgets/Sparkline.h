#pragma once

#include <QColor>
#include <QList>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QTimer;

// A small live line chart of the last couple of minutes of a measured quantity: the newest sample scrolls in
// from the right, the vertical range eases towards the data, and the header shows a legend or, under the mouse,
// the hovered sample's values.
class Sparkline : public QWidget {
public:
    struct Series {
        QString name;
        QString label;
        QColor darkColor;
        QColor lightColor;
        std::vector<double> values;
    };
    // Monotonic milliseconds; tests drive the scroll and the sample interval with their own.
    using MonotonicClock = std::function<qint64()>;

    static constexpr int kHeight = 62;
    static constexpr int kAnimationIntervalMs = 33;

    explicit Sparkline(QWidget* parent = nullptr);
    ~Sparkline() override;

    void setSeries(const QList<Series>& list, bool animate);
    void setValueFormatter(std::function<QString(double)> formatter);
    void setMaxSamples(int n);
    void setMinimumScale(double v);
    void setSecondsPerSample(double s);
    void setMonotonicClock(MonotonicClock clock);

    const QList<Series>& currentSeries() const { return series; }
    int maxSamples() const { return maxSampleCount; }
    double targetScale() const { return targetScaleValue; }
    double displayScale() const { return displayScaleValue; }
    double sampleIntervalMs() const { return sampleInterval; }
    bool isAnimating() const;
    QString formatValue(double value) const { return valueFormatter(value); }

    QRectF plotRect() const;
    int maxPointCount() const;
    // 1 just after an animated update, falling to 0 one sample interval later.
    double scrollOffset() const;
    void onAnimationTick();

protected:
    // The sparklines' texts are translated with the server details screen they appear on.
    static QString trScreen(const char* text);
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void describeNewest();
    QColor colorOf(const Series& line, bool dark) const;
    std::optional<int> hoveredIndex(const QRectF& plot, double step, double offset, int count) const;
    void paintHeader(QPainter& painter, const QRectF& header, std::optional<int> hovered, int count) const;
    void paintLines(QPainter& painter, const QRectF& plot, double step, double offset, std::optional<int> hovered,
                    int count) const;

    QList<Series> series;
    std::function<QString(double)> valueFormatter;
    double minimumScale = 1;
    int maxSampleCount = 120;
    double secondsPerSample = 0;
    double targetScaleValue = 1;
    double displayScaleValue = 1;
    MonotonicClock clock;
    std::optional<qint64> sampleClockStartMs;
    double sampleInterval = 1000;
    QTimer* animationTimer = nullptr;
    int hoverX = -1;
};
