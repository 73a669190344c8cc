#pragma once

#include <QHash>
#include <QString>
#include <memory>

#include "CallerBudgets.h"

namespace DevService {

// Large uploads under way, per account and per caller (under each of its keys, an IPv6 caller's wider
// networks too): each one holds its body in memory until it is
// stored, so one account or address may not run many at once.
class UploadSlots {
public:
    UploadSlots(int perAccount, int perCaller) : perAccount_(perAccount), ofCaller_(perCaller) {}

    // A slot held until the returned handle goes; null when the account or the caller has none left.
    std::shared_ptr<void> take(const QString& account, const QString& caller);

private:
    static void release(QHash<QString, int>& counts, const QString& key);

    int perAccount_;
    QHash<QString, int> ofAccount_;
    HeldByCaller ofCaller_;
};

}  // namespace DevService
