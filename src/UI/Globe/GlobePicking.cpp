/*
 * Projects each client's place to the screen and tests the position against a circle round the
 * pin's head, sized by the same constants as the drawn pin.
 */
#include "UI/Globe/GlobePicking.h"

#include <QLineF>
#include <limits>

#include "UI/Globe/GlobePinSizes.h"

QString pickGlobeClient(const GlobeView& view, const QList<GlobeClient>& clients, GlobeOrientation orientation,
                        const QString& selectedId, QPointF position) {
    QString hit;
    double nearest = std::numeric_limits<double>::max();
    for (const GlobeClient& client : clients) {
        const auto tip = view.project(client.latitude, client.longitude, orientation.yaw, orientation.pitch);
        if (!tip) continue;
        const double size = client.id == selectedId ? kSelectedPinPixels : kClientPinPixels;
        // The pin stands on its tip: its head is above the place.
        const QPointF head(tip->x(), tip->y() - 0.6 * size);
        const double distance = QLineF(head, position).length();
        // For a 26 pixel pin the circle lies 15.6 above the tip with radius 19.5. The strict
        // comparison keeps the earlier client on a tie.
        if (distance <= 0.75 * size && distance < nearest) {
            nearest = distance;
            hit = client.id;
        }
    }
    return hit;
}
