#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace DevService {

// What callers hold of one resource of the whole service (connections, bytes under way): within its
// total, and within the share each key of a caller (shareKeys) may hold at its place. A slice of the total
// may be kept for callers whose network holds less than a few (nothing, unless told), so that a few networks
// that took the rest still leave a newcomer its way in.
class NetworkShares {
public:
    // shares[i] is what a key at place i may hold; the last one holds for wider places too.
    NetworkShares(qint64 total, QList<qint64> shares, qint64 keptForNewNetworks = 0, qint64 fewPerNetwork = 1);

    // The amount counted under every key; false, and nothing counted, when it does not fit in the total, in
    // a key's share, or, for a network that holds a few already, outside the kept slice.
    bool take(const QStringList& keys, qint64 amount);
    void release(const QStringList& keys, qint64 amount);
    // How much more than there is room for the amount needs: in the total, or outside the kept slice for a
    // network that holds a few already; 0 when it fits.
    qint64 shortfall(const QStringList& keys, qint64 amount) const;
    // Whether the amount fits in every key's share, whatever the total.
    bool withinShares(const QStringList& keys, qint64 amount) const;

    qint64 heldBy(const QString& key) const { return byKey_.value(key); }
    qint64 room() const { return total_ - held_; }
    qint64 fewPerNetwork() const { return few_; }

    qint64 total() const { return total_; }
    qint64 shareAt(qsizetype place) const;

private:
    qint64 total_;
    QList<qint64> shares_;
    qint64 kept_;
    qint64 few_;
    qint64 held_ = 0;
    QHash<QString, qint64> byKey_;
};

}  // namespace DevService
