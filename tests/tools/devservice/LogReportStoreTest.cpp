// Whose reports make room when the store is full, on an injected clock: those of the networks holding the most,
// oldest first; an account's newest or a young report only while small and within its network's protected total;
// a slice kept for accounts holding nothing.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "LogReportStore.h"
#include "ServiceProcess.h"
#include "Storage.h"

using namespace DevService;
using Outcome = LogReportStore::Outcome;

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
    Outcome keep(const QString& userId, qint64 size, const QString& network = {}) {
        ReportRecord report;
        report.network = network.isEmpty() ? "net-" + userId : network;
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
    for (const char* small : {"s1", "s2", "s3"}) ASSERT_EQ(keep(small, 1000, "shared"), Outcome::Stored);
    for (const char* large : {"l1", "l2", "l3"}) {
        now_ += 1;
        ASSERT_EQ(keep(large, 16000, "attack"), Outcome::Stored) << large;
    }
    now_ += 1;
    ASSERT_EQ(keep("x", 15000), Outcome::Stored);
    EXPECT_EQ(owners(), QStringList({"victim", "s1", "s2", "s3", "l2", "l3", "x"}));
}

TEST_F(LogReportStoreTest, OnlyAFewSmallNewReportsOfEachNetworkStayForTheirAccounts) {
    ASSERT_EQ(keep("victim", 1000), Outcome::Stored);
    for (int account = 0; account < 62; ++account) {
        ASSERT_EQ(keep(QStringLiteral("s%1").arg(account), 1000, "shared"), Outcome::Stored) << account;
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

TEST_F(LogReportStoreTest, AStoreShutByReportsKeptForTheirAccountsIsLoggedOnceTheRefusalsLast) {
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
            if (type == QtWarningMsg) warnings << message;
        });
    // Each network keeps its two small reports: it takes as many networks as the quota holds such pairs.
    for (int network = 0; network < kQuota / 2000; ++network) {
        for (int account = 0; account < 2; ++account) {
            ASSERT_EQ(keep(QStringLiteral("u%1-%2").arg(network).arg(account), 1000, QString::number(network)),
                      Outcome::Stored);
        }
    }
    EXPECT_EQ(keep("late", 1000), Outcome::Unavailable);
    now_ += LogReportStore::kLastingRefusalSeconds - 1;
    EXPECT_EQ(keep("late", 1000), Outcome::Unavailable);
    EXPECT_TRUE(warnings.isEmpty()) << "a refusal that has not lasted is not logged";
    now_ += 1;
    EXPECT_EQ(keep("late", 1000), Outcome::Unavailable);
    EXPECT_EQ(keep("late", 1000), Outcome::Unavailable);
    qInstallMessageHandler(previous);
    ASSERT_EQ(warnings.size(), 1) << warnings.join('\n').toStdString();
    EXPECT_TRUE(warnings.first().contains("refused for want of room")) << warnings.first().toStdString();

    // Past the minimum age only the newest of each account stays.
    now_ += kMinAgeSeconds;
    EXPECT_EQ(keep("late", 1000), Outcome::Unavailable);
}

}  // namespace
