/*
 * Admits request bodies against a byte budget and gives their bytes back when the Hold is
 * destroyed, so the budget must outlive its holds. A body above kSmallBodyBytes is also counted in
 * a second tally, by network and surrounding place. When room is short, take() cuts lagging
 * uploads, but only after checking that their bytes would suffice. A large body released
 * unfinished leaves an entry that largeRoomFor() still counts against its keys.
 */
#include "BodyBudget.h"

#include "AddressKeys.h"

namespace DevService {
namespace {

NetworkShares uploadShares(qint64 bytes, qint64 largestBody) {
    const qint64 network = std::min(bytes, std::max(bytes / 8, largestBody));
    return NetworkShares(bytes, {network, network, 2 * network}, std::min(network, bytes - network));
}

}  // namespace

BodyBudget::Hold::Hold(BodyBudget& budget, QStringList keys, qint64 bytes, bool large)
    : budget_(budget), keys_(std::move(keys)), bytes_(bytes), large_(large), sinceMs_(budget.nowMs_()) {}

BodyBudget::Hold::~Hold() { budget_.release(keys_, bytes_, large_, arrived_, sinceMs_); }

BodyBudget::BodyBudget(qint64 bytes, qint64 largestBody, std::function<qint64()> nowMs)
    : shares_(uploadShares(bytes, largestBody)), largeLimit_(bytes - bytes / 8), nowMs_(std::move(nowMs)) {}

qint64 BodyBudget::largeRoomFor(const QStringList& keys, qint64 bytes) {
    const qint64 now = nowMs_();
    unfinished_.removeIf([&](const Unfinished& body) { return body.untilMs <= now; });
    const qint64 share = largeLimit_ / kLargeSharesPerBudget;
    bool holdsNone = true;
    bool withinShares = true;
    for (qsizetype place = kNetworkPlace; place < keys.size(); ++place) {
        qint64 held = largeOf_.value(keys[place]);
        for (const Unfinished& body : unfinished_) held += body.keys.value(place) == keys[place] ? body.bytes : 0;
        holdsNone = holdsNone && held == 0;
        // The share doubles with each place outward. With a budget of 512 MiB, largeLimit_ is 448
        // MiB and a share 28 MiB, so the network may reach 28 MiB and the next place 56; a larger
        // first body gets in only while all large bodies stay within 448 - 4 * 28 = 336 MiB.
        withinShares = withinShares && held + bytes <= share << (place - kNetworkPlace);
    }
    if (withinShares) return largeLimit_;
    return holdsNone ? largeLimit_ - share * kSharesKeptForBodiesWithin : 0;
}

std::shared_ptr<BodyBudget::Hold> BodyBudget::take(const QString& caller, qint64 bytes) {
    const QStringList keys = shareKeys(caller);
    const bool large = bytes > kSmallBodyBytes;
    const qint64 largeRoom = large ? largeRoomFor(keys, bytes) : 0;
    if (!shares_.withinShares(keys, bytes) || (large && bytes > largeRoom)) return nullptr;
    // Uploads behind their due rate are cut only when the body then fits.
    const qint64 laggardBytes = laggards_->reclaimable();
    if ((large && largeHeld_ + bytes - laggardBytes > largeRoom) || shares_.shortfall(keys, bytes) > laggardBytes) {
        return nullptr;
    }
    // shares_.take() comes last because its success books the bytes: if the large limit failed
    // after it, they would stay booked with no Hold to release them.
    const auto fits = [&] { return (!large || largeHeld_ + bytes <= largeRoom) && shares_.take(keys, bytes); };
    while (!fits()) {
        if (!laggards_->reclaimOne()) return nullptr;
    }
    if (large) {
        largeHeld_ += bytes;
        for (qsizetype place = kNetworkPlace; place < keys.size(); ++place) largeOf_[keys[place]] += bytes;
    }
    return std::make_shared<Hold>(*this, keys, bytes, large);
}

void BodyBudget::release(const QStringList& keys, qint64 bytes, bool large, bool arrived, qint64 sinceMs) {
    shares_.release(keys, bytes);
    if (!large) return;
    largeHeld_ -= bytes;
    for (qsizetype place = kNetworkPlace; place < keys.size(); ++place) {
        if ((largeOf_[keys[place]] -= bytes) <= 0) largeOf_.remove(keys[place]);
    }
    const qint64 now = nowMs_();
    // The penalty lasts as long as the hold did: taken at 10 s and dropped at 40 s, the bytes
    // count until 70 s.
    if (!arrived && now > sinceMs) unfinished_.append({now + (now - sinceMs), keys, bytes});
}

}  // namespace DevService
