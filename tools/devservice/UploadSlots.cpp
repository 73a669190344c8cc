#include "UploadSlots.h"

namespace DevService {

void UploadSlots::release(QHash<QString, int>& counts, const QString& key) {
    if (--counts[key] <= 0) counts.remove(key);
}

std::shared_ptr<void> UploadSlots::take(const QString& account, const QString& caller) {
    if (ofAccount_.value(account) >= perAccount_ || ofCaller_.value(caller) >= perCaller_) return nullptr;
    ++ofAccount_[account];
    ++ofCaller_[caller];
    // The handle points at this object only to be a non-null handle; its deleter frees the slot.
    return std::shared_ptr<void>(static_cast<void*>(this), [this, account, caller](void*) {
        release(ofAccount_, account);
        release(ofCaller_, caller);
    });
}

}  // namespace DevService
