#include "BodyBudget.h"

#include "AddressKeys.h"

namespace DevService {
namespace {

NetworkShares uploadShares(qint64 bytes, qint64 largestBody) {
    const qint64 network = std::min(bytes, std::max(bytes / 8, largestBody));
    return NetworkShares(bytes, {network, network, 2 * network}, std::min(network, bytes - network));
}

}  // namespace

BodyBudget::BodyBudget(qint64 bytes, qint64 largestBody) : shares_(uploadShares(bytes, largestBody)) {}

std::shared_ptr<void> BodyBudget::take(const QString& caller, qint64 bytes) {
    const QStringList keys = shareKeys(caller);
    if (!shares_.take(keys, bytes)) return nullptr;
    // The handle points at this object only to be a non-null handle; its deleter gives the bytes back.
    return std::shared_ptr<void>(static_cast<void*>(this),
                                 [this, keys, bytes](void*) { shares_.release(keys, bytes); });
}

}  // namespace DevService
