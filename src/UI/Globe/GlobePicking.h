#pragma once

#include <QList>
#include <QPointF>
#include <QString>

#include "UI/Globe/GlobeRecords.h"
#include "UI/Globe/GlobeView.h"

// The client whose pin is under a position: the nearest hit, the earlier client on equal distance;
// empty when no pin is hit. Pins on the far side of the globe are never hit.
QString pickGlobeClient(const GlobeView& view, const QList<GlobeClient>& clients, GlobeOrientation orientation,
                        const QString& selectedId, QPointF position);
