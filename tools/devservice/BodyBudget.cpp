#include "BodyBudget.h"

#include "AddressKeys.h"

namespace DevService {
namespace {

NetworkShares uploadShares(qint64 bytes, qint64 largestBody) {
    const qint64 network = std::min(bytes, std::max(bytes / 8, largestBody));
    return NetworkShares(bytes, {network, network, 2 * network}, std::min(network, bytes - network));
}

}  // namespace

BodyBudget::BodyBudget(qint64 bytes, qint64 largestBody)
    : shares_(uploadShares(bytes, largestBody)), largeLimit_(bytes - bytes / 8) {}

std::shared_ptr<void> BodyBudget::take(const QString& caller, qint64 bytes) {
    const QStringList keys = shareKeys(caller);
    if (!shares_.withinShares(keys, bytes)) return nullptr;
    const bool large = bytes > kSmallBodyBytes;
    const auto fits = [&] { return (!large || largeHeld_ + bytes <= largeLimit_) && shares_.take(keys, bytes); };
    while (!fits()) {
        if (!laggards_->reclaimOne()) return nullptr;
    }
    if (large) largeHeld_ += bytes;
    // The handle points at this object only to be a non-null handle; its deleter gives the bytes back.
    return std::shared_ptr<void>(static_cast<void*>(this), [this, keys, bytes, large](void*) {
        shares_.release(keys, bytes);
        if (large) largeHeld_ -= bytes;
    });
}

}  // namespace DevService
