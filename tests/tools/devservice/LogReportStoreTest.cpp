// Whose reports make room when the store is full, on an injected clock: those of the networks holding the most,
// oldest first; an account's newest or a young report only while small and within the protected totals of its
// network, of each place around it and of the whole store; a slice kept for accounts holding nothing.

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTemporaryDir>

#include "AddressKeys.h"
#include "LogReportStore.h"
#include "ServiceProcess.h"
#include "Storage.h"

using namespace DevService;
using Outcome = LogReportStore::Outcome;

namespace DevService {
// Outcomes by name in failure messages.
void PrintTo(Outcome outcome, std::ostream* out) {
    static const char* const kNames[] = {"Stored",      "Invalid",     "TooLarge", "TooMany",
                                         "AccountFull", "Unavailable", "Failed"};
    *out << kNames[static_cast<int>(outcome)];
}
}  // namespace DevService

namespace {

constexpr qint64 kMinAgeSeconds = 600;
constexpr qint64 kQuota = 64000;

class LogReportStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        DevServiceTest::ensureApplication();
        settings_.stateDirectory = scratch_.path();
        // An account may hold a quarter of it, a report or a network's total of 1000 or 2000 is protected, and 8000 is
        // kept for accounts holding nothing.
        settings_.reportDiskQuotaBytes = kQuota;
        settings_.reportMinAgeSeconds = kMinAgeSeconds;
        QString error;
        ASSERT_TRUE(storage_.open(scratch_.path(), {}, error)) << error.toStdString();
        state_ = std::make_unique<ServiceState>(storage_);
        store_ = std::make_unique<LogReportStore>(*state_, settings_, [this] { return now_; });
    }

    // From a network of the account's own unless told.
    Outcome keep(const QString& userId, qint64 size, const QStringList& places = {}) {
        ReportRecord report;
        report.places = places.isEmpty() ? QStringList{"net-" + userId} : places;
        report.id = QStringLiteral("%1-%2").arg(userId).arg(++made_);
        report.storedName = report.id + ".zip";
        report.size = size;
        return store_->keep(userId, report);
    }
    // The accounts of the stored reports, oldest first.
    QStringList owners() const {
        QStringList owners;
        for (const ReportRecord& report : state_->reports()) owners << report.userId;
        return owners;
    }
    // An uploader's network and the places around it.
    static QStringList at(const QString& address) { return networkAndSite(QHostAddress(address)); }
    // Bytes of the protected reports counted at the place; all of them for none.
    qint64 protectedAt(const QString& place = {}) const {
        const QSet<QString> kept = store_->protectedReports();
        qint64 bytes = 0;
        for (const ReportRecord& report : state_->reports()) {
            if (kept.contains(report.id) && (place.isEmpty() || report.places.contains(place))) bytes += report.size;
        }
        return bytes;
    }
    qint64 stored() const {
        qint64 bytes = 0;
        for (const ReportRecord& report : state_->reports()) bytes += report.size;
        return bytes;
    }

    QTemporaryDir scratch_;
    ServiceSettings settings_;
    Storage storage_;
    std::unique_ptr<ServiceState> state_;
    std::unique_ptr<LogReportStore> store_;
    qint64 now_ = 1'000'000;
    int made_ = 0;
};

TEST_F(LogReportStoreTest, AFewAccountsFillingTheStoreWithLargeReportsKeepNobodyOut) {
    for (const char* filler : {"a", "b", "c", "d"}) {
        ASSERT_EQ(keep(filler, kQuota / 4), Outcome::Stored) << filler;
        now_ += 1;
    }
    EXPECT_EQ(keep("e", 200), Outcome::Stored) << "a large newest report is not kept for its account";
    EXPECT_EQ(owners(), QStringList({"b", "c", "d", "e"}));
}

TEST_F(LogReportStoreTest, TheNetworkHoldingTheMostMakesRoomWhicheverAccountsHoldIt) {
    ASSERT_EQ(keep("victim", 1000), Outcome::Stored);
    for (const char* small : {"s1", "s2", "s3"}) ASSERT_EQ(keep(small, 1000, {"shared"}), Outcome::Stored);
    for (const char* large : {"l1", "l2", "l3"}) {
        now_ += 1;
        ASSERT_EQ(keep(large, 16000, {"attack"}), Outcome::Stored) << large;
    }
    now_ += 1;
    ASSERT_EQ(keep("x", 15000), Outcome::Stored);
    EXPECT_EQ(owners(), QStringList({"victim", "s1", "s2", "s3", "l2", "l3", "x"}));
}

TEST_F(LogReportStoreTest, OnlyAFewSmallNewReportsOfEachNetworkStayForTheirAccounts) {
    ASSERT_EQ(keep("victim", 1000), Outcome::Stored);
    for (int account = 0; account < 62; ++account) {
        ASSERT_EQ(keep(QStringLiteral("s%1").arg(account), 1000, {"shared"}), Outcome::Stored) << account;
    }
    ASSERT_EQ(keep("x", 2000), Outcome::Stored);
    const QStringList kept = owners();
    EXPECT_EQ(kept.mid(0, 4), QStringList({"victim", "s0", "s1", "s3"})) << "the first beyond the network's two went";
    EXPECT_EQ(kept.size(), 63);
}

TEST_F(LogReportStoreTest, AccountsHoldingReportsLeaveASliceForAccountsHoldingNone) {
    // The fair case: four accounts post 5 MiB reports until their share of a 100 MiB store is full, each upload
    // beyond all but the kept slice taking the room of the oldest.
    constexpr qint64 kMiB = 1024 * 1024;
    settings_.reportDiskQuotaBytes = 100 * kMiB;
    for (int round = 0; round < 5; ++round) {
        for (const char* holder : {"a", "b", "c", "d"}) {
            now_ += 1;
            ASSERT_EQ(keep(holder, 5 * kMiB), Outcome::Stored) << holder << round;
        }
    }
    const qint64 holders = stored();
    EXPECT_LE(holders, 100 * kMiB - 100 * kMiB / LogReportStore::kEmptyAccountsSliceDivisor);
    ASSERT_EQ(keep("newcomer", kMiB), Outcome::Stored);
    EXPECT_EQ(stored(), holders + kMiB) << "nothing had to go for an account holding none";
    ASSERT_EQ(keep("newcomer", kMiB), Outcome::Stored);
    EXPECT_LE(stored(), 100 * kMiB - 100 * kMiB / LogReportStore::kEmptyAccountsSliceDivisor)
        << "once holding one, the newcomer stays out of the slice too";
}

TEST_F(LogReportStoreTest, ManyNetworksKeepingTheirSmallReportsLeaveRoomPastTheProtectedTotal) {
    // Each network keeps its two small reports: as many networks as the quota holds such pairs fill the store.
    for (int network = 0; network < kQuota / 2000; ++network) {
        for (int account = 0; account < 2; ++account) {
            ASSERT_EQ(keep(QStringLiteral("u%1-%2").arg(network).arg(account), 1000, {QString::number(network)}),
                      Outcome::Stored);
        }
    }
    EXPECT_LE(protectedAt(), kQuota / LogReportStore::kProtectedTotalDivisor);
    EXPECT_EQ(keep("late", 1000), Outcome::Stored);
    EXPECT_EQ(keep("late", 1000), Outcome::Stored) << "once holding one, the account still finds reports that may go";
}

TEST_F(LogReportStoreTest, ManyNetworksOfOneHolderKeepNoReturningOrNewAccountOut) {
    // 56 accounts in 28 /56s of one /48 send a report of exactly the largest protected size each into a 100 MiB
    // store with no minimum age: together the seven eighths that accounts holding reports may fill.
    constexpr qint64 kMiB = 1024 * 1024;
    const qint64 quota = 100 * kMiB;
    settings_.reportDiskQuotaBytes = quota;
    settings_.reportMinAgeSeconds = 0;
    // Returning accounts of places of their own (IPv4 /16s, IPv6 /32s), each holding a report from before.
    QList<QStringList> returning;
    for (int i = 0; i < 8; ++i) {
        returning << at(i % 2 ? QStringLiteral("10.%1.0.7").arg(i)
                              : QStringLiteral("2001:%1::7").arg(0x100 + i, 0, 16));
        ASSERT_EQ(keep(QStringLiteral("returning-%1").arg(i), 100 * 1024, returning[i]), Outcome::Stored) << i;
    }
    const QString slash48 = at("2001:db8:1::1").value(1);
    for (int account = 0; account < 56; ++account) {
        now_ += 1;
        ASSERT_EQ(keep(QStringLiteral("attack-%1").arg(account), quota / LogReportStore::kProtectedReportDivisor,
                       at(QStringLiteral("2001:db8:1:%1::1").arg(account / 2 * 256, 0, 16))),
                  Outcome::Stored)
            << account;
    }
    const qint64 attackProtected = protectedAt(slash48);
    const qint64 allProtected = protectedAt();
    RecordProperty("slash48_protected_bytes", QString::number(attackProtected).toStdString());
    RecordProperty("all_protected_bytes", QString::number(allProtected).toStdString());
    EXPECT_LE(attackProtected, 2 * quota / LogReportStore::kProtectedPerNetworkDivisor) << "the /48's allowance";
    EXPECT_LE(allProtected, quota / LogReportStore::kProtectedTotalDivisor);

    int returned = 0;
    for (int i = 0; i < 8; ++i) {
        now_ += 1;
        const Outcome outcome = keep(QStringLiteral("returning-%1").arg(i), 100 * 1024, returning[i]);
        returned += outcome == Outcome::Stored ? 1 : 0;
        EXPECT_EQ(outcome, Outcome::Stored) << "returning account " << i;
    }
    int newcomers = 0;
    for (int i = 0; i < 20; ++i) {
        now_ += 1;
        const Outcome outcome =
            keep(QStringLiteral("newcomer-%1").arg(i), kMiB, at(QStringLiteral("172.16.%1.1").arg(i)));
        newcomers += outcome == Outcome::Stored ? 1 : 0;
        EXPECT_EQ(outcome, Outcome::Stored) << "new account " << i;
    }
    RecordProperty("returning_stored", returned);
    RecordProperty("newcomers_stored", newcomers);
    EXPECT_LE(stored(), quota);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(owners().count(QStringLiteral("returning-%1").arg(i)), 2)
            << "both reports of returning account " << i;
    }
}

TEST_F(LogReportStoreTest, PastTheProtectedTotalThePlaceProtectingTheMostGivesWayFirst) {
    // Four IPv6 /32s protect all they may (two /48s of two /56s of two small reports each): the whole total.
    for (int slash32 = 1; slash32 <= 4; ++slash32) {
        for (int slash48 = 0; slash48 < 2; ++slash48) {
            for (int slash56 = 0; slash56 < 2; ++slash56) {
                const QStringList places =
                    at(QStringLiteral("2001:%1:%2:%3::1").arg(slash32).arg(slash48).arg(slash56 * 256, 0, 16));
                for (int account = 0; account < 2; ++account) {
                    ASSERT_EQ(keep(QStringLiteral("h%1-%2-%3-%4").arg(slash32).arg(slash48).arg(slash56).arg(account),
                                   1000, places),
                              Outcome::Stored);
                }
            }
        }
    }
    ASSERT_EQ(protectedAt(), kQuota / LogReportStore::kProtectedTotalDivisor);
    // A later account's small report, in a network that also holds another account's large one and so holds the most;
    // then accounts of their own fill the store with reports too large to protect.
    ASSERT_EQ(keep("victim", 1000, at("10.1.0.1")), Outcome::Stored);
    ASSERT_EQ(keep("large", 14000, at("10.1.0.2")), Outcome::Stored);
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(keep(QStringLiteral("f%1").arg(i), 2000, at(QStringLiteral("10.%1.0.1").arg(10 + i))),
                  Outcome::Stored);
    }
    EXPECT_LE(protectedAt(), kQuota / LogReportStore::kProtectedTotalDivisor);
    ASSERT_EQ(keep("newcomer", 2000, at("10.30.0.1")), Outcome::Stored);
    EXPECT_TRUE(owners().contains("victim")) << "a /32 protecting its whole allowance gave way, not the later account";
    EXPECT_FALSE(owners().contains("large"));
}

}  // namespace
