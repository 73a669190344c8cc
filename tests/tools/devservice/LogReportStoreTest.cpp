// Whose reports make room when the store is full, on an injected clock: the oldest of the whole store once
// they are old enough, never another account's newest for a while, whoever holds the most.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "LogReportStore.h"
#include "ServiceProcess.h"
#include "Storage.h"

using namespace DevService;
using Outcome = LogReportStore::Outcome;

namespace {

constexpr qint64 kMinAgeSeconds = 600;

class LogReportStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        DevServiceTest::ensureApplication();
        settings_.stateDirectory = scratch_.path();
        settings_.reportDiskQuotaBytes = 16000;  // an account may hold a quarter of it
        settings_.reportMinAgeSeconds = kMinAgeSeconds;
        QString error;
        ASSERT_TRUE(storage_.open(scratch_.path(), {}, error)) << error.toStdString();
        state_ = std::make_unique<ServiceState>(storage_);
        store_ = std::make_unique<LogReportStore>(*state_, settings_, [this] { return now_; });
    }

    Outcome keep(const QString& userId, qint64 size) {
        ReportRecord report;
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

    QTemporaryDir scratch_;
    ServiceSettings settings_;
    Storage storage_;
    std::unique_ptr<ServiceState> state_;
    std::unique_ptr<LogReportStore> store_;
    qint64 now_ = 1'000'000;
    int made_ = 0;
};

TEST_F(LogReportStoreTest, AFreshReportIsNotPushedOutByAccountsJustBelowItsHolding) {
    ASSERT_EQ(keep("victim", 4000), Outcome::Stored);
    for (const char* filler : {"a", "b", "c", "d"}) {
        now_ += 1;
        ASSERT_EQ(keep(filler, 3000), Outcome::Stored) << filler;
    }
    now_ += 1;
    EXPECT_EQ(keep("e", 3000), Outcome::Unavailable) << "nothing is old enough to go";
    now_ += kMinAgeSeconds;
    EXPECT_EQ(keep("e", 3000), Outcome::Unavailable) << "every report is its account's newest";
    EXPECT_EQ(owners(), QStringList({"victim", "a", "b", "c", "d"}));

    // An account's own upload may take the room of its own older reports.
    ASSERT_EQ(keep("a", 1000), Outcome::Stored);
    EXPECT_EQ(owners(), QStringList({"victim", "b", "c", "d", "a"}));

    // A newest report left alone long enough goes like any other, oldest first.
    now_ += LogReportStore::kNewestKeptSeconds;
    EXPECT_EQ(keep("e", 3000), Outcome::Stored);
    EXPECT_EQ(owners(), QStringList({"b", "c", "d", "a", "e"}));
}

TEST_F(LogReportStoreTest, AFullStoreLosesItsOldestReportsWhoeverHoldsTheMost) {
    // Three reports of a small holder, then a large holder's at its quota.
    for (int i = 0; i < 3; ++i, now_ += 1) ASSERT_EQ(keep("small", 1000), Outcome::Stored) << i;
    for (int i = 0; i < 2; ++i, now_ += 1) ASSERT_EQ(keep("large", 2000), Outcome::Stored) << i;
    for (const char* other : {"x", "y"}) ASSERT_EQ(keep(other, 4000), Outcome::Stored) << other;
    now_ += kMinAgeSeconds;
    ASSERT_EQ(keep("newcomer", 3000), Outcome::Stored);
    EXPECT_EQ(owners(), QStringList({"small", "large", "large", "x", "y", "newcomer"}))
        << "the two oldest went, not the largest holder's";
    qint64 stored = 0;
    for (const ReportRecord& report : state_->reports()) stored += report.size;
    EXPECT_LE(stored, settings_.reportDiskQuotaBytes);
}

}  // namespace
