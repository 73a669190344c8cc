// The one-time account codes an account holds: those it made last, in the order they were made, across a restart
// and in a database from before that order was kept.

#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "AccountService.h"
#include "ServiceProcess.h"
#include "Storage.h"

using namespace DevService;

namespace {

constexpr qsizetype kKept = AccountService::kMaxOneTimeCodesPerUser;

class OneTimeCodesTest : public ::testing::Test {
protected:
    void SetUp() override {
        DevServiceTest::ensureApplication();
        // The rate is the HTTP test's: here every code asked for is made.
        settings_.oneTimeLinksPerMinute = 1000;
        QString error;
        ASSERT_TRUE(storage_.open(scratch_.path(), {}, error)) << error.toStdString();
        restart();
    }

    // The records read back from the database, as the service's next start does.
    void restart() {
        accounts_.reset();
        state_ = std::make_unique<ServiceState>(storage_);
        state_->load();
        accounts_ = std::make_unique<AccountService>(*state_, settings_, QByteArray(32, 'k'));
    }

    QStringList make(const QString& userId, qsizetype count) {
        QStringList codes;
        for (qsizetype i = 0; i < count; ++i) codes << accounts_->createOneTimeCode(userId, "/account").value();
        return codes;
    }

    // Which codes still open the account page; each one that does is used up.
    QList<bool> opening(const QStringList& codes) {
        QList<bool> opens;
        for (const QString& code : codes) opens << accounts_->consumeOneTimeCode(code).has_value();
        return opens;
    }

    static QList<bool> lastKept(qsizetype made) {
        QList<bool> opens(made, false);
        for (qsizetype i = made - kKept; i < made; ++i) opens[i] = true;
        return opens;
    }

    QTemporaryDir scratch_;
    ServiceSettings settings_;
    Storage storage_;
    std::unique_ptr<ServiceState> state_;
    std::unique_ptr<AccountService> accounts_;
};

// Codes made within one second expire in the same one: only the order they were made in says which are the oldest.
TEST_F(OneTimeCodesTest, AnAccountKeepsTheCodesItMadeLast) {
    const QStringList beforeRestart = make("across-restart", kKept);
    restart();
    const QStringList across = beforeRestart + make("across-restart", kKept / 2);
    const QStringList many = make("many", 3 * kKept);
    const QStringList other = make("other", 1);

    EXPECT_EQ(storage_.loadOneTimeCodes().size(), 2 * kKept + 1);
    EXPECT_EQ(opening(across), lastKept(across.size()));
    EXPECT_EQ(opening(many), lastKept(many.size()));
    EXPECT_EQ(opening(other), QList<bool>{true});
}

TEST_F(OneTimeCodesTest, ADatabaseFromBeforeTheOrderWasKeptKeepsItsCodes) {
    QTemporaryDir older;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase("QSQLITE", "older-service");
        database.setDatabaseName(older.filePath("service.db"));
        ASSERT_TRUE(database.open());
        QSqlQuery query(database);
        ASSERT_TRUE(query.exec("CREATE TABLE one_time_codes (code_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
                               "redirect TEXT NOT NULL, expires BIGINT NOT NULL)"));
        ASSERT_TRUE(query.exec("INSERT INTO one_time_codes VALUES ('kept', 'user', '/account', 1)"));
    }
    QSqlDatabase::removeDatabase("older-service");

    Storage storage;
    QString error;
    ASSERT_TRUE(storage.open(older.path(), {}, error)) << error.toStdString();
    ASSERT_TRUE(storage.saveOneTimeCode({"new", "user", "/account", 2, 1}));
    const std::vector<OneTimeCode> codes = storage.loadOneTimeCodes();
    ASSERT_EQ(codes.size(), 2u);
    for (const OneTimeCode& code : codes) EXPECT_EQ(code.created, code.codeHash == "new" ? 1 : 0);
}

}  // namespace
