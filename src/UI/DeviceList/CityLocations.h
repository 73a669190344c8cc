#pragma once

#include <QPointF>
#include <QString>

// Where a server without coordinates is drawn: the first city of the table (in name order) that its
// location text names, ignoring case, as (longitude, latitude); (0, 0) when it names none.
QPointF cityCoordinatesFor(const QString& locationText);
