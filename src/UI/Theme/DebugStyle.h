#pragma once

#include <QProxyStyle>

// A diagnostic proxy that logs each pixel metric a widget asks for and answers as the wrapped style does.
class DebugStyle : public QProxyStyle {
public:
    explicit DebugStyle(QStyle* wrapped) : QProxyStyle(wrapped) {}

    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
};
