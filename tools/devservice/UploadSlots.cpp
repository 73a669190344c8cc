#include "UploadSlots.h"

#include "AddressKeys.h"

namespace DevService {

void UploadSlots::release(QHash<QString, int>& counts, const QString& key) {
    if (--counts[key] <= 0) counts.remove(key);
}

std::shared_ptr<void> UploadSlots::take(const QString& account, const QString& caller) {
    const QStringList callers = callerKeys(caller);
    if (ofAccount_.value(account) >= perAccount_ || !ofCaller_.take(callers)) return nullptr;
    ++ofAccount_[account];
    // The handle points at this object only to be a non-null handle; its deleter frees the slot.
    return std::shared_ptr<void>(static_cast<void*>(this), [this, account, callers](void*) {
        release(ofAccount_, account);
        ofCaller_.release(callers);
    });
}

}  // namespace DevService
