#pragma once

#include <QLabel>

// A one-line label that shortens its text with an ellipsis to the width it gets instead of growing.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(const QString& text = QString(), QWidget* parent = nullptr);

    void setElideMode(Qt::TextElideMode mode);
    // With it on, layouts may squeeze the label to nothing.
    void setZeroMinimumWidth(bool on);
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::TextElideMode elideMode = Qt::ElideMiddle;
    bool zeroMinimumWidth = false;
};
