// Attempt windows on an injected clock, an IPv6 caller's wider networks, the bound on new accounts and each
// network's share of it, and the hashing queue's share per caller.

#include <gtest/gtest.h>

#include <QTest>

#include "AddressKeys.h"
#include "PasswordHasher.h"
#include "ServiceProcess.h"
#include "SignInThrottle.h"

using namespace DevService;

namespace {

// The keys of an address, or a name standing for one.
QStringList keysOf(const QString& address) {
    // Text that is no IP address parses to a null QHostAddress, so a name such as "guesser"
    // becomes its own single key. A real IPv6 address gives three keys, from its /64 out to its
    // /48.
    const QHostAddress parsed(address);
    return parsed.isNull() ? QStringList{address} : callerKeys(parsed);
}

// Runs one sign-in attempt through the throttle in the order it needs: admit, then begin, then
// finish. Each attempt is over before the next one starts, so the limit on checks under way at
// once stays out of the tests that use this.
struct Attempts {
    SignInThrottle throttle;
    // The delay of an admitted attempt that then ran its check, or nothing when refused.
    std::optional<qint64> attempt(const QString& address, const QString& account, bool succeeds) {
        const auto delay = throttle.admit(keysOf(address), account);
        // An admitted attempt without a wait holds 0, and an optional holding 0 still tests as
        // true. Only an empty one is a refusal, which is why callers can use EXPECT_TRUE for
        // "admitted" and compare with 0 for "admitted and not slowed".
        if (!delay || !throttle.begin(account)) return std::nullopt;
        // Gives back the place that begin took for the account and records the outcome. Without it
        // the attempts would pile up as checks under way until begin refused the account.
        throttle.finish(address, account, succeeds);
        return delay;
    }
};

TEST(SignInThrottleTest, CountsAttemptsPerAddressInASlidingWindow) {
    qint64 now = 1'000'000;
    // Three attempts an address in a window of 1000 ms. Every attempt here succeeds, so the
    // allowance of two failures plays no part.
    Attempts a{SignInThrottle({3, 2, 8, 1000}, [&] { return now; })};

    for (int i = 0; i < 3; ++i) EXPECT_TRUE(a.attempt("198.51.100.1", "a@x", true));
    EXPECT_FALSE(a.attempt("198.51.100.1", "b@x", true)) << "the address has used its attempts";
    EXPECT_TRUE(a.attempt("198.51.100.2", "b@x", true)) << "another address has its own";

    // The three attempts were made at 1,000,000. At 1,000,999 they are 999 ms old and still count;
    // one millisecond later they are exactly as old as the window is long and no longer do.
    now += 999;
    EXPECT_FALSE(a.attempt("198.51.100.1", "a@x", true)) << "still inside the window";
    now += 1;
    EXPECT_TRUE(a.attempt("198.51.100.1", "a@x", true)) << "the oldest attempts left the window";
}

TEST(SignInThrottleTest, AnIpv6CallersWiderNetworksHaveBudgetsOfTheirOwn) {
    qint64 now = 0;
    Attempts a{SignInThrottle({2, 100, 8, 1000}, [&] { return now; })};
    // The /64 number low of the fourth group, the /56 high: two attempts a /64, four a /56, eight a /48.
    const auto address = [](int net56, int net64, const char* net48 = "2001:db8:1") {
        return QStringLiteral("%1:%2%3::%4")
            .arg(QLatin1String(net48))
            .arg(net56, 2, 16, QLatin1Char('0'))
            .arg(net64, 2, 16, QLatin1Char('0'))
            .arg(net56 * 256 + net64 + 1, 0, 16);
    };
    EXPECT_TRUE(a.attempt(address(0, 0), "a@x", true));
    EXPECT_TRUE(a.attempt(address(0, 0), "a@x", true));
    // This refusal must not use up anything of the wider networks. If it counted for the /56, the
    // second attempt from address(0, 1) below would be the fifth of four and fail.
    EXPECT_FALSE(a.attempt(address(0, 0), "a@x", true)) << "the /64 has used its attempts";
    EXPECT_TRUE(a.attempt(address(0, 1), "a@x", true));
    EXPECT_TRUE(a.attempt(address(0, 1), "a@x", true));
    EXPECT_FALSE(a.attempt(address(0, 2), "a@x", true)) << "a fresh /64 of a /56 that has used its attempts";
    // Four more attempts, from two /64s of a second /56. With the four of the first /56 they bring
    // the /48 to its eight, so the next refusal can only come from the /48: address(2, 0) is fresh
    // in its /64 and its /56.
    for (int net64 : {0, 1}) {
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(a.attempt(address(1, net64), "a@x", true)) << net64;
    }
    EXPECT_FALSE(a.attempt(address(2, 0), "a@x", true)) << "a fresh /56 of a /48 that has used its attempts";
    EXPECT_TRUE(a.attempt(address(2, 0, "2001:db8:2"), "a@x", true)) << "another /48 has its own";
    EXPECT_TRUE(a.attempt("198.51.100.1", "a@x", true));
    now += 1000;
    EXPECT_TRUE(a.attempt(address(0, 2), "a@x", true)) << "the attempts left the window";
}

// The keys run from the narrowest network to the widest. An IPv4-mapped IPv6 address is counted as
// the IPv4 address inside it, so a caller has one budget whichever way its address is written. The
// /56 cuts through the fourth group: 2345 keeps its high byte and becomes 2300.
TEST(AddressKeysTest, ACallerIsCountedByItsNetworksWhetherFromItsAddressOrItsKey) {
    const struct {
        const char* address;
        QStringList keys;
    } cases[] = {
        {"198.51.100.7", {"198.51.100.7"}},
        {"::ffff:198.51.100.7", {"198.51.100.7"}},
        {"2001:db8:1:2345:6789::1", {"2001:db8:1:2345::/64", "2001:db8:1:2300::/56", "2001:db8:1::/48"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const QHostAddress address(QString::fromLatin1(c.address));
        EXPECT_EQ(callerKeys(address), c.keys);
        EXPECT_EQ(callerKeys(callerKey(address)), c.keys) << "an upload knows its caller by its key only";
    }
}

// The network stands second in both lists of shares, after the caller's own key and before the
// wider places. The fourth group 23ff shows the cut: the /64 keeps it whole, the /56 turns it into
// 2300.
TEST(NetworkShareKeyTest, ANetworkIsAnIpv4Slash24OrAnIpv6Slash56WithTheWiderPlacesAroundIt) {
    const struct {
        const char* address;
        const char* network;
        QStringList shares;
    } cases[] = {
        {"198.51.100.7", "198.51.100.0/24", {"198.51.100.7", "198.51.100.0/24", "198.51.0.0/16"}},
        {"::ffff:198.51.100.7", "198.51.100.0/24", {"198.51.100.7", "198.51.100.0/24", "198.51.0.0/16"}},
        {"2001:db8:1:23ff:6789::1",
         "2001:db8:1:2300::/56",
         {"2001:db8:1:23ff::/64", "2001:db8:1:2300::/56", "2001:db8:1::/48", "2001:db8::/32"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const QHostAddress address(QString::fromLatin1(c.address));
        EXPECT_EQ(networkShareKey(address), c.network);
        EXPECT_EQ(shareKeys(address), c.shares);
        EXPECT_EQ(shareKeys(callerKey(address)), c.shares) << "an upload knows its caller by its key only";
        // The keys for new accounts are the tail of the shares, from the network outwards. The
        // single address or /64 is left out, so new accounts are not counted for it separately.
        EXPECT_EQ(networkAndSite(callerKey(address)), c.shares.mid(kNetworkPlace));
    }
}

// The new-account keys of an address: its network and the site around it.
QStringList networksOf(const QString& address) { return networkAndSite(QHostAddress(address)); }

TEST(SignInThrottleTest, BoundsNewAccountsForTheWholeServiceAndEachNetworkAndSiteToItsShare) {
    qint64 now = 0;
    SignInThrottle::Limits limits{20, 10, 8, 1000};
    limits.newAccountsPerWindow = 16;  // two for each network, four for each site, four kept for fresh networks
    SignInThrottle throttle(limits, [&] { return now; });
    EXPECT_TRUE(throttle.admitNewAccount(networksOf("198.51.100.1")));
    EXPECT_TRUE(throttle.newAccountRoom(networksOf("198.51.100.2"))) << "asking counts nothing";
    EXPECT_TRUE(throttle.admitNewAccount(networksOf("198.51.100.3")));
    EXPECT_FALSE(throttle.newAccountRoom(networksOf("198.51.100.4"))) << "the network made its share";
    EXPECT_FALSE(throttle.admitNewAccount(networksOf("198.51.100.4")));
    EXPECT_TRUE(throttle.admitNewAccount(networksOf("198.51.101.1")));
    EXPECT_TRUE(throttle.admitNewAccount(networksOf("198.51.101.2")));
    EXPECT_FALSE(throttle.admitNewAccount(networksOf("198.51.102.1"))) << "a fresh /24 of a /16 that made its share";
    // Networks of other sites, one account each, then a second one each while the total stays below the slice
    // kept for fresh networks.
    for (int network = 1; network <= 4; ++network) {
        EXPECT_TRUE(throttle.admitNewAccount(networksOf(QStringLiteral("10.%1.0.1").arg(network)))) << network;
    }
    // These second accounts take the total from eight to twelve. The last is asked for at eleven,
    // still below the twelve open to networks that already made one; from twelve on, four are left
    // for fresh networks only.
    for (int network = 1; network <= 4; ++network) {
        EXPECT_TRUE(throttle.admitNewAccount(networksOf(QStringLiteral("10.%1.0.2").arg(network)))) << network;
    }
    EXPECT_TRUE(throttle.admitNewAccount(networksOf("10.5.0.1")));
    EXPECT_FALSE(throttle.admitNewAccount(networksOf("10.5.0.2"))) << "a network that made one, in the kept slice";
    for (int network = 6; network <= 8; ++network) {
        EXPECT_TRUE(throttle.admitNewAccount(networksOf(QStringLiteral("10.%1.0.1").arg(network)))) << network;
    }
    EXPECT_FALSE(throttle.admitNewAccount(networksOf("203.0.113.1"))) << "the service made its budget";
    now += 1000;
    EXPECT_TRUE(throttle.admitNewAccount(networksOf("198.51.100.1")));
}

// A network is fresh only when none of the places around it has made an account in the window. The
// refused ones below are all new as a /56 or /24, and each fails because of a wider place.
TEST(SignInThrottleTest, TheSliceKeptForFreshNetworksIsNotForNetworksOfAPlaceThatMadeAccounts) {
    qint64 now = 0;
    SignInThrottle::Limits limits{20, 10, 8, 1000};
    limits.newAccountsPerWindow = 16;  // four kept for fresh networks
    SignInThrottle throttle(limits, [&] { return now; });
    ASSERT_TRUE(throttle.admitNewAccount(networksOf("2001:db8:1:100::1")));
    ASSERT_TRUE(throttle.admitNewAccount(networksOf("10.1.0.1")));
    // Ten networks in ten different /16s, so that no share of a network or site is used up on the
    // way. They must all be admitted: with fewer than twelve made, the refusals below would not
    // come from the kept slice.
    for (int network = 2; network <= 11; ++network) {
        ASSERT_TRUE(throttle.admitNewAccount(networksOf(QStringLiteral("10.%1.0.1").arg(network)))) << network;
    }
    // Twelve made: what is left is the slice kept for fresh networks.
    EXPECT_FALSE(throttle.admitNewAccount(networksOf("2001:db8:1:200::1"))) << "a /56 of a /48 that made one";
    EXPECT_FALSE(throttle.admitNewAccount(networksOf("2001:db8:2:100::1"))) << "a /56 of a /32 that made one";
    EXPECT_FALSE(throttle.admitNewAccount(networksOf("10.1.1.1"))) << "a /24 of a /16 that made one";
    EXPECT_TRUE(throttle.admitNewAccount(networksOf("2001:db9:1:100::1"))) << "a /56 fresh in every place";
    EXPECT_TRUE(throttle.admitNewAccount(networksOf("192.0.2.1"))) << "a /24 fresh in every place";
}

// Newcomers must get in however often the /56s of one holder ask. In the second case each /48 asks
// from only six /56s, so the bound has to hold for the /32 around them.
TEST(SignInThrottleTest, ManySlash56sOfOneHolderLeaveNewcomersElsewhereTheirAccounts) {
    const struct {
        const char* attack;
        int slash48s;
        int slash56sEach;
    } cases[] = {
        {"ten /56s of one /48", 1, 10},
        {"thirty /56s, six in each of five /48s of one /32", 5, 6},
    };
    for (const auto& attack : cases) {
        qint64 now = 0;
        SignInThrottle throttle(SignInThrottle::Limits{}, [&] { return now; });  // 30 a minute
        int newcomers = 0;
        int tries = 0;
        // The clock itself is the loop variable, in steps of a second. Running to 64 seconds goes
        // past the first minute, so the earliest accounts leave the window and the /56s compete
        // for the places that come free.
        for (; now < 65'000; now += 1000) {
            // The /56s ask all the time; a newcomer from a network and site of its own every six seconds.
            for (int slash48 = 0; slash48 < attack.slash48s; ++slash48) {
                for (int slash56 = 0; slash56 < attack.slash56sEach; ++slash56) {
                    throttle.admitNewAccount(
                        networksOf(QStringLiteral("2001:db8:%1:%2::1").arg(slash48).arg(slash56 * 256, 0, 16)));
                }
            }
            if (now % 6000 == 0) {
                newcomers += throttle.admitNewAccount(networksOf(QStringLiteral("192.%1.0.1").arg(++tries)));
            }
        }
        EXPECT_EQ(newcomers, tries) << attack.attack;
    }
}

// Failures are counted in two ways: per address and account, where two lead to a refusal, and per
// account over all addresses, where they only lengthen the wait. The wait is returned as a number
// and not slept, so the clock stands still until the test moves it.
TEST(SignInThrottleTest, FailuresRefuseTheirOwnAddressAndOnlySlowDownOthers) {
    qint64 now = 0;
    SignInThrottle::Limits limits{100, 2, 8, 1000};
    limits.firstDelayMs = 100;
    limits.maxDelayMs = 800;
    Attempts a{SignInThrottle(limits, [&] { return now; })};

    EXPECT_EQ(a.attempt("guesser", "owner@x", false), 0);
    EXPECT_EQ(a.attempt("guesser", "owner@x", false), 0);
    // This attempt has the right password and is refused all the same, because the refusal comes
    // before the check.
    EXPECT_FALSE(a.attempt("guesser", "owner@x", true)) << "the guessing address has failed too often";
    EXPECT_EQ(a.attempt("owner", "owner@x", true), 0) << "the owner's address is neither refused nor slowed";

    // Guessers on many addresses: beyond one address's allowance every further failure doubles the wait.
    const std::vector<std::pair<const char*, qint64>> delays = {{"second", 0},  {"third", 100}, {"fourth", 200},
                                                                {"fifth", 400}, {"sixth", 800}, {"seventh", 800}};
    // "second" finds the guesser's two failures and waits 0. "third" finds three, one beyond the
    // allowance, and waits 100; then come 200, 400 and 800, and "seventh" would get 1600 but for
    // the maximum of 800. The owner's success above did not clear the count, or "third" would not
    // wait yet.
    for (const auto& [address, delay] : delays) {
        SCOPED_TRACE(address);
        EXPECT_EQ(a.attempt(address, "owner@x", false), delay);
    }
    EXPECT_EQ(a.attempt("owner", "owner@x", true), 800) << "slowed, never refused";
    EXPECT_EQ(a.attempt("owner", "other@x", true), 0) << "other accounts are untouched";
    now += 1000;
    EXPECT_EQ(a.attempt("guesser", "owner@x", true), 0) << "the failures left the window";
}

TEST(SignInThrottleTest, ChecksOneAttemptOfAnAccountAtATime) {
    qint64 now = 0;
    // The third limit is the number of checks one account may have under way, here one. It holds
    // for each account by itself: other@x may begin while busy@x is being checked.
    SignInThrottle throttle({20, 10, 1, 1000}, [&] { return now; });
    ASSERT_TRUE(throttle.admit(keysOf("198.51.100.1"), "busy@x"));
    ASSERT_TRUE(throttle.begin("busy@x"));
    EXPECT_FALSE(throttle.begin("busy@x"));
    EXPECT_TRUE(throttle.begin("other@x"));
    // A failed check frees the account's place just as a successful one would.
    throttle.finish("198.51.100.1", "busy@x", false);
    EXPECT_TRUE(throttle.begin("busy@x"));
}

TEST(PasswordHasherTest, GivesEachCallerAShareOfTheQueue) {
    DevServiceTest::ensureApplication();
    // One worker, four checks in the whole queue and two for a caller. Two from a and one each
    // from b and c fill it, so d is refused although it has none of its own.
    PasswordHasher hasher(1, 4, 2);
    int done = 0;
    auto count = [&](bool) { ++done; };
    const QStringList a{"a"}, b{"b"}, c{"c"}, d{"d"};
    EXPECT_TRUE(hasher.verify("!x", "p", a, count));
    EXPECT_TRUE(hasher.verify("!x", "p", a, count));
    EXPECT_FALSE(hasher.verify("!x", "p", a, count)) << "the caller's share is full";
    EXPECT_TRUE(hasher.verify("!x", "p", b, count));
    EXPECT_TRUE(hasher.verify("!x", "p", c, count));
    EXPECT_FALSE(hasher.verify("!x", "p", d, count)) << "the whole queue is full";
    // Waiting here also runs the event loop, which the calls above do not. The count of exactly
    // four shows that the two refused calls did not report a result.
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 4; }, 5000));
    EXPECT_TRUE(hasher.verify("!x", "p", a, count)) << "finished checks free their share";
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 5; }, 5000));
}

TEST(PasswordHasherTest, TheManyNetworksOfOneIpv6HolderShareTheirWiderShares) {
    DevServiceTest::ensureApplication();
    // The queue of 64 is far larger than what is asked for, so the refusal below can only come
    // from a network's share.
    PasswordHasher hasher(1, 64, 1);
    int done = 0;
    auto count = [&](bool) { ++done; };
    // One a /64, two a /56: a third /64 of the same /56 finds the /56's share full.
    EXPECT_TRUE(hasher.verify("!x", "p", callerKeys(QHostAddress("2001:db8:1:100::1")), count));
    EXPECT_TRUE(hasher.verify("!x", "p", callerKeys(QHostAddress("2001:db8:1:101::1")), count));
    EXPECT_FALSE(hasher.verify("!x", "p", callerKeys(QHostAddress("2001:db8:1:102::1")), count));
    // Another /56 of the same /48 still has room, so the refusal before it came from the /56 and
    // not from the /48.
    EXPECT_TRUE(hasher.verify("!x", "p", callerKeys(QHostAddress("2001:db8:1:200::1")), count));
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 3; }, 5000));
    EXPECT_TRUE(hasher.verify("!x", "p", callerKeys(QHostAddress("2001:db8:1:102::1")), count));
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 4; }, 5000));
}

}  // namespace
