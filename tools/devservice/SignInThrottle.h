#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include "CallerBudgets.h"

namespace DevService {

// Sign-in attempts per source address (and per wider network of an IPv6 caller), failures per account and
// address, each in a sliding window, new accounts for the whole service and for each network within it (so that one
// network cannot take the whole budget from newcomers elsewhere), and one check at a time per account: a guesser
// runs out of tries long before a password could fall, and neither one address nor one account can keep the hashing
// workers busy for everybody else. An address that failed too often on an account is refused on it; failures from other
// addresses only slow the account down, so that nobody can lock its owner out.
class SignInThrottle {
public:
    struct Limits {
        int attemptsPerAddress = 20;  // twice that per IPv6 /56, four times per /48
        int failuresPerAccount = 10;  // from one address, and from all others before delays start
        int concurrentPerAccount = 1;
        qint64 windowMs = 60000;
        qint64 firstDelayMs = 250;  // doubles with every further failure from other addresses
        qint64 maxDelayMs = 8000;
        int newAccountsPerWindow = 30;  // for the whole service
    };
    // One network makes at most this fraction of the service's new accounts, and at least one; each place
    // around it (an IPv4 /16; an IPv6 /48, then /32) twice what the one inside it may.
    static constexpr int kNetworksPerNewAccountBudget = 8;
    // This fraction of each window's new accounts, and at least one, is kept for networks that made none in it,
    // nor did any place around them.
    static constexpr int kFreshNetworkSliceDivisor = 4;

    SignInThrottle(Limits limits, std::function<qint64()> nowMs);

    // Counts the attempt when allowed and says how long it waits before its check; nothing when
    // refused. callers are the caller's keys (callerKeys: an IPv6 caller's /64, /56 and /48).
    std::optional<qint64> admit(const QStringList& callers, const QString& account);
    // Whether an account could be made for a caller of this network now; nothing counted. networks are
    // the caller's networkAndSite.
    bool newAccountRoom(const QStringList& networks);
    // Counts an account about to be made for a caller of this network; false while the service, the
    // network's or its site's share, or, for a network that made one in the window, all but the slice kept
    // for the others, made as many within the window.
    bool admitNewAccount(const QStringList& networks);
    // The check of an admitted attempt starts; false while the account has as many under way.
    // Every begun check ends with finish().
    bool begin(const QString& account);
    void finish(const QString& address, const QString& account, bool succeeded);

private:
    struct Failure {
        qint64 atMs = 0;
        QString address;
    };

    struct NewAccount {
        qint64 atMs = 0;
        QStringList networks;
    };

    void forgetIdleKeys(qint64 now);

    Limits limits_;
    std::function<qint64()> nowMs_;
    CallerRate attempts_;
    QList<NewAccount> newAccounts_;            // accounts made, oldest first
    QHash<QString, QList<Failure>> failures_;  // account -> failures
    QHash<QString, int> inFlight_;             // account -> checks under way
    qint64 lastSweepMs_ = 0;
};

}  // namespace DevService
