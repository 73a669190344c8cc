#pragma once

#include <QHash>
#include <QtGlobal>
#include <functional>

namespace DevService {

// Holders of a shared resource that may be made to give it back when others need it: connections kept alive
// between two requests, uploads that fall behind. Each says how strongly it should go now.
class ReclaimableHolds {
public:
    struct Holder {
        std::function<double()> claim;  // how much the holder should go; at most 0: it stays
        std::function<bool()> reclaim;  // gives the hold back at once; false when it cannot now
        qint64 amount = 1;              // how much of the resource it holds
    };

    // Registers the holder, or replaces what it registered.
    void add(const void* key, Holder holder);
    void remove(const void* key);

    // Makes the holder with the highest claim above 0 give its hold back; false when none did.
    bool reclaimOne();
    // How much the holders that should go now hold together.
    qint64 reclaimable() const;

private:
    QHash<const void*, Holder> holders_;
};

}  // namespace DevService
