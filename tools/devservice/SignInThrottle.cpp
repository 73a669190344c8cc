/*
 * Decides from lists of timestamps whether a sign-in or a new account may go ahead. A sign-in
 * passes admit(), then begin(), and ends in finish(), which records a failure that later admit()
 * calls count. Entries leave a list once they are a full window old, so no timer is needed.
 */
#include "SignInThrottle.h"

#include <algorithm>

namespace DevService {
namespace {

// Entries are appended in time order, so trimming from the front is enough. An unknown key gets an
// empty list, and the reference holds until the table changes.
template <typename Entry, typename Time>
QList<Entry>& recent(QHash<QString, QList<Entry>>& table, const QString& key, qint64 since, Time time) {
    QList<Entry>& entries = table[key];
    while (!entries.isEmpty() && time(entries.first()) <= since) entries.removeFirst();
    return entries;
}

}  // namespace

SignInThrottle::SignInThrottle(Limits limits, std::function<qint64()> nowMs)
    : limits_(limits), nowMs_(std::move(nowMs)), attempts_(limits.attemptsPerAddress, limits.windowMs) {}

// Keys of addresses and accounts that went quiet are dropped, so that the tables stay as small as
// the traffic of one window.
void SignInThrottle::forgetIdleKeys(qint64 now) {
    // At most one sweep per window, so that most attempts don't pay for a walk through the whole
    // table.
    if (now - lastSweepMs_ < limits_.windowMs) return;
    lastSweepMs_ = now;
    const qint64 since = now - limits_.windowMs;
    for (auto it = failures_.begin(); it != failures_.end();) {
        it = it->isEmpty() || it->last().atMs <= since ? failures_.erase(it) : std::next(it);
    }
}

std::optional<qint64> SignInThrottle::admit(const QStringList& callers, const QString& account) {
    const qint64 now = nowMs_();
    forgetIdleKeys(now);
    const qint64 since = now - limits_.windowMs;
    const QString address = callers.value(0);
    const QList<Failure>& failed = recent(failures_, account, since, [](const Failure& f) { return f.atMs; });
    const auto own =
        std::count_if(failed.begin(), failed.end(), [&](const Failure& f) { return f.address == address; });
    // The address budget is asked second, so an attempt refused for its own failures uses none of
    // it.
    if (own >= limits_.failuresPerAccount || !attempts_.admit(callers, now)) return std::nullopt;
    // With the default limits, 13 failures from other addresses give beyond 3 and a wait of 250 <<
    // 2 = 1000 ms; from 6 on it stays at 8000. The cap of 30 on the shift keeps the number from
    // overflowing.
    const qint64 beyond = failed.size() - own - limits_.failuresPerAccount;
    if (beyond <= 0) return 0;
    return std::min(limits_.maxDelayMs, limits_.firstDelayMs << std::min<qint64>(beyond - 1, 30));
}

bool SignInThrottle::newAccountRoom(const QStringList& networks) {
    const qint64 since = nowMs_() - limits_.windowMs;
    while (!newAccounts_.isEmpty() && newAccounts_.first().atMs <= since) newAccounts_.removeFirst();
    const int share = std::max(1, limits_.newAccountsPerWindow / kNetworksPerNewAccountBudget);
    const auto madeAt = [&](qsizetype place) {
        return std::count_if(newAccounts_.begin(), newAccounts_.end(), [&](const NewAccount& account) {
            return account.networks.value(place) == networks[place];
        });
    };
    // By default share is 30 / 8 = 3, so the places may make 3, 6 and 12 accounts, from the
    // innermost outwards.
    for (qsizetype place = 0; place < networks.size(); ++place) {
        if (madeAt(place) >= share << place) return false;
    }
    // A network inside a place that made accounts is not fresh: its neighbours took their turn.
    bool fresh = true;
    for (qsizetype place = 0; place < networks.size(); ++place) fresh = fresh && madeAt(place) == 0;
    // By default 30 / 4 = 7 are kept, so a network that isn't fresh is refused once 23 accounts
    // were made.
    const int kept = fresh ? 0 : std::max(1, limits_.newAccountsPerWindow / kFreshNetworkSliceDivisor);
    return newAccounts_.size() < limits_.newAccountsPerWindow - kept;
}

bool SignInThrottle::admitNewAccount(const QStringList& networks) {
    if (!newAccountRoom(networks)) return false;
    newAccounts_.append({nowMs_(), networks});
    return true;
}

bool SignInThrottle::begin(const QString& account) {
    if (inFlight_.value(account) >= limits_.concurrentPerAccount) return false;
    ++inFlight_[account];
    return true;
}

void SignInThrottle::finish(const QString& address, const QString& account, bool succeeded) {
    // Removed at zero, so the table holds only accounts with checks running.
    if (--inFlight_[account] <= 0) inFlight_.remove(account);
    if (succeeded) return;
    const qint64 now = nowMs_();
    recent(failures_, account, now - limits_.windowMs, [](const Failure& f) { return f.atMs; }).append({now, address});
}

}  // namespace DevService
