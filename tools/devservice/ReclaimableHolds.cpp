/*
 * Picks holders to give a resource back by asking each for its claim at that moment, so the order
 * follows their present state and not the order they were added.
 */
#include "ReclaimableHolds.h"

namespace DevService {

void ReclaimableHolds::add(const void* key, Holder holder) { holders_.insert(key, std::move(holder)); }

void ReclaimableHolds::remove(const void* key) { holders_.remove(key); }

bool ReclaimableHolds::reclaimOne() {
    for (;;) {
        const void* chosen = nullptr;
        double highest = 0;
        for (auto it = holders_.cbegin(); it != holders_.cend(); ++it) {
            const double claim = it->claim();
            if (claim > highest) {
                highest = claim;
                chosen = it.key();
            }
        }
        if (!chosen) return false;
        // The holder leaves the table before it is called: giving back may end it.
        const Holder holder = holders_.take(chosen);
        // A holder that answers false stays out of the table until add registers it again, and the
        // next pass tries the highest claim left.
        if (holder.reclaim()) return true;
    }
}

qint64 ReclaimableHolds::reclaimable() const {
    qint64 amount = 0;
    for (const Holder& holder : holders_) amount += holder.claim() > 0 ? holder.amount : 0;
    return amount;
}

}  // namespace DevService
