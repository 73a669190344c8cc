#pragma once

#include <QLabel>

// A word-wrapping label that answers a height-for-width size hint even before it has a width of its own
// (from fallbackWidth), and coalesces the geometry updates of a burst of resizes into one.
class FlowLabel : public QLabel {
public:
    explicit FlowLabel(QWidget* parent = nullptr);
    explicit FlowLabel(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;

    int fallbackWidth = 0;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    bool geometryUpdatePending = false;
};
