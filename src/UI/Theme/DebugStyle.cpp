/*
 * Writes a qDebug line for each pixel metric query, then lets QProxyStyle answer.
 */
#include "UI/Theme/DebugStyle.h"

#include <QDebug>

int DebugStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    qDebug() << "[DebugStyle] Metric" << metric << "for" << widget;
    return QProxyStyle::pixelMetric(metric, option, widget);
}
