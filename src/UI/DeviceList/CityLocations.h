#pragma once

#include <QPointF>
#include <QString>
#include <optional>

// Where a server without coordinates is drawn: the first city of the table (in name order) that its
// location text names, ignoring case, as (longitude, latitude); none when it names none.
std::optional<QPointF> cityCoordinatesFor(const QString& locationText);
