#include "BodyBudget.h"

namespace DevService {

std::shared_ptr<void> BodyBudget::take(qint64 bytes) {
    if (bytes < 0 || bytes > bytes_ - taken_) return nullptr;
    taken_ += bytes;
    // The handle points at this object only to be a non-null handle; its deleter gives the bytes back.
    return std::shared_ptr<void>(static_cast<void*>(this), [this, bytes](void*) { taken_ -= bytes; });
}

}  // namespace DevService
