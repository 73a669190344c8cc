/*
 * Maps a free-form location text to a map point by looking for known city names inside it.
 */
#include "UI/DeviceList/CityLocations.h"

#include <QMap>

namespace {

const QMap<QString, QPointF>& cityLocations() {
    // Built on the first call and kept for the program's life. QPointF holds x first, so longitude
    // leads: Sydney is (151.2093, -33.8688).
    static const QMap<QString, QPointF> cities{
        {QStringLiteral("New York"), {-74.006, 40.7128}},
        {QStringLiteral("Los Angeles"), {-118.2437, 34.0522}},
        {QStringLiteral("Chicago"), {-87.6298, 41.8781}},
        {QStringLiteral("Toronto"), {-79.3832, 43.6532}},
        {QStringLiteral("London"), {-0.1276, 51.5074}},
        {QStringLiteral("Paris"), {2.3522, 48.8566}},
        {QStringLiteral("Berlin"), {13.405, 52.52}},
        {QStringLiteral("Frankfurt"), {8.6821, 50.1109}},
        {QStringLiteral("Amsterdam"), {4.9041, 52.3676}},
        {QStringLiteral("Madrid"), {-3.7038, 40.4168}},
        {QStringLiteral("Tokyo"), {139.6917, 35.6895}},
        {QStringLiteral("Singapore"), {103.8198, 1.3521}},
        {QStringLiteral("Hong Kong"), {114.1694, 22.3193}},
        {QStringLiteral("Seoul"), {126.978, 37.5665}},
        {QStringLiteral("Mumbai"), {72.8777, 19.076}},
        {QStringLiteral("Sydney"), {151.2093, -33.8688}},
        {QStringLiteral("Melbourne"), {144.9631, -37.8136}},
        {QString::fromUtf8("São Paulo"), {-46.6333, -23.5505}},
        {QStringLiteral("Buenos Aires"), {-58.3816, -34.6037}},
        {QStringLiteral("Dubai"), {55.2708, 25.2048}},
        {QStringLiteral("Stockholm"), {18.0686, 59.3293}},
        {QStringLiteral("Warsaw"), {21.0122, 52.2297}},
    };
    return cities;
}

}  // namespace

std::optional<QPointF> cityCoordinatesFor(const QString& locationText) {
    const auto& cities = cityLocations();
    // QMap walks its keys in sorted order, so "Paris or Berlin" yields Berlin, wherever the names
    // stand in the text.
    for (auto city = cities.cbegin(); city != cities.cend(); ++city) {
        // The name may stand anywhere in the text: "Greater LONDON, UK" gives (-0.1276, 51.5074).
        // An empty text contains no city and falls through to nullopt.
        if (locationText.contains(city.key(), Qt::CaseInsensitive)) return city.value();
    }
    return std::nullopt;
}
