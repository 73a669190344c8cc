/*
 * Keeps a sum of all that is held and an amount under each key, and admits a new amount only when
 * both leave room. take checks everything before it changes a count, so a refusal leaves nothing
 * to undo. A successful take needs one release with the same keys and amount.
 */
#include "NetworkShares.h"

#include "AddressKeys.h"

namespace DevService {

NetworkShares::NetworkShares(qint64 total, QList<qint64> shares, qint64 keptForNewNetworks, qint64 fewPerNetwork)
    : total_(total), shares_(std::move(shares)), kept_(keptForNewNetworks), few_(fewPerNetwork) {}

qint64 NetworkShares::shareAt(qsizetype place) const {
    return shares_.isEmpty() ? total_ : shares_.value(std::min(place, shares_.size() - 1));
}

bool NetworkShares::take(const QStringList& keys, qint64 amount) {
    if (amount < 0 || !withinShares(keys, amount) || shortfall(keys, amount) > 0) return false;
    held_ += amount;
    for (const QString& key : keys) byKey_[key] += amount;
    return true;
}

qint64 NetworkShares::shortfall(const QStringList& keys, qint64 amount) const {
    const bool fewHeld = keys.size() <= kNetworkPlace || byKey_.value(keys[kNetworkPlace]) < few_;
    // With total 100, held 70 and kept 20, an amount of 15 is 5 short for a network holding few_
    // or more, but fits for one below it.
    return std::max<qint64>(0, amount - (total_ - held_ - (fewHeld ? 0 : kept_)));
}

bool NetworkShares::withinShares(const QStringList& keys, qint64 amount) const {
    for (qsizetype i = 0; i < keys.size(); ++i) {
        if (amount > shareAt(i) - byKey_.value(keys[i])) return false;
    }
    return true;
}

void NetworkShares::release(const QStringList& keys, qint64 amount) {
    held_ -= amount;
    for (const QString& key : keys) {
        if ((byKey_[key] -= amount) <= 0) byKey_.remove(key);
    }
}

}  // namespace DevService
