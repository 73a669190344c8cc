// The analytics database across a service upgrade: rows an earlier version stored, before rows had an
// arrival time, are kept for the retention time like new ones.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "AnalyticsWriter.h"
#include "ServiceProcess.h"

namespace {

// Reads through a connection of its own, so it can poll while the writer has the same file open.
// The inner block ends the connection's use before its name is removed.
QStringList storedInsertIds(const QString& path) {
    QStringList ids;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase("QSQLITE", "writer-test");
        database.setDatabaseName(path);
        if (database.open()) {
            QSqlQuery query(QStringLiteral("SELECT insert_id FROM analytics_events ORDER BY seq"), database);
            while (query.next()) ids.append(query.value(0).toString());
        }
    }
    QSqlDatabase::removeDatabase("writer-test");
    return ids;
}

// Builds the older tables by hand, lets the writer open and upgrade that file, then makes it write
// once so that the retention sweep runs over the old row as well.
TEST(AnalyticsWriterTest, RowsOfAnEarlierVersionsDatabaseAreKeptAfterTheUpgrade) {
    // Qt's database drivers and qWaitFor() need an application object, and a plain TEST has no
    // fixture to create one.
    DevServiceTest::ensureApplication();
    QTemporaryDir scratch;
    const QString path = scratch.filePath("analytics.sqlite");
    {
        QSqlDatabase database = QSqlDatabase::addDatabase("QSQLITE", "earlier-version");
        database.setDatabaseName(path);
        ASSERT_TRUE(database.open());
        QSqlQuery query(database);
        // The older layout has no column for the arrival time, which is what the upgrade has to
        // add.
        ASSERT_TRUE(query.exec(
            "CREATE TABLE analytics_events (seq INTEGER PRIMARY KEY AUTOINCREMENT, token TEXT NOT NULL, "
            "insert_id TEXT NOT NULL, distinct_id TEXT NOT NULL, session_id TEXT NOT NULL, event TEXT NOT NULL, "
            "properties TEXT NOT NULL, UNIQUE (token, insert_id))"));
        ASSERT_TRUE(
            query.exec("CREATE TABLE analytics_profiles (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "token TEXT NOT NULL, distinct_id TEXT NOT NULL, operation TEXT NOT NULL, "
                       "body TEXT NOT NULL)"));
        // This row has no arrival time of its own. Were the upgrade to give it 0, it would count
        // as decades old and the first sweep would delete it.
        ASSERT_TRUE(
            query.exec("INSERT INTO analytics_events (token, insert_id, distinct_id, session_id, event, "
                       "properties) VALUES ('t', 'stored-before', 'd', 's', 'e', '{}')"));
    }
    QSqlDatabase::removeDatabase("earlier-version");

    DevService::AnalyticsWriter::Limits limits;
    // An hour is far longer than the test runs, so a row can go missing only through a wrong
    // arrival time, not through real age.
    limits.keepSeconds = 3600;
    {
        DevService::AnalyticsWriter writer(path, limits);
        QString error;
        ASSERT_TRUE(writer.open(error)) << error.toStdString();
        // The true marks the row as verified, which puts it in the table that storedInsertIds()
        // reads.
        DevService::AnalyticsRow row{"t", "stored-after", "d", "s", "e", {}, "{}", true, {}, {}};
        ASSERT_TRUE(writer.enqueue({row}));
        // A write is followed by the retention sweep on the same pass.
        ASSERT_TRUE(QTest::qWaitFor([&] { return storedInsertIds(path).contains("stored-after"); }, 15000));
    }
    EXPECT_EQ(storedInsertIds(path), (QStringList{"stored-before", "stored-after"}));
}

QStringList column(const QString& path, const QString& table, const QString& name) {
    QStringList values;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase("QSQLITE", "vouch-test");
        database.setDatabaseName(path);
        if (database.open()) {
            QSqlQuery query(QStringLiteral("SELECT %1 FROM %2 ORDER BY seq").arg(name, table), database);
            while (query.next()) values.append(query.value(0).toString());
        }
    }
    QSqlDatabase::removeDatabase("vouch-test");
    return values;
}

// What a link vouches for when it opens: the user's rows from its address that arrived since the time given, the
// queued ones among them, and an event stored verified already keeps its one copy.
TEST(AnalyticsWriterTest, AnOpeningLinkVouchesOnlyForRowsOfItsUserAndAddressSinceTheTimeGiven) {
    DevServiceTest::ensureApplication();
    QTemporaryDir scratch;
    const QString path = scratch.filePath("analytics.sqlite");
    DevService::AnalyticsWriter writer(path, {});
    QString error;
    ASSERT_TRUE(writer.open(error)) << error.toStdString();
    // Token, session and the last field are the same in every row, so rows differ just by insert
    // id, user, caller and whether they are verified.
    const auto row = [](const char* insertId, const char* user, const char* caller, bool verified) {
        return DevService::AnalyticsRow{"t", insertId, user, "s", "e", {}, "{}", verified, caller, "n"};
    };
    const auto profile = [](const char* user, const char* caller) {
        return DevService::AnalyticsRow{"t", {}, user, {}, {}, "$set", "{}", false, caller, "n"};
    };
    // "twice" is sent once verified and once not. Both are stored, since the tables are separate,
    // so four events are unverified: "mine", "other-address", "other-user" and "twice".
    ASSERT_TRUE(writer.enqueue({row("mine", "u", "a", false), row("other-address", "u", "b", false),
                                row("other-user", "v", "a", false), row("twice", "u", "a", true),
                                row("twice", "u", "a", false), profile("u", "a"), profile("v", "a")}));
    // enqueue() only hands rows over; settle() has to come before reading, or the tables might not
    // hold them yet.
    writer.settle();
    ASSERT_EQ(column(path, "analytics_unverified_events", "insert_id").size(), 4);

    // Rows older than the window stay unverified.
    writer.vouch("u", "a", QDateTime::currentSecsSinceEpoch() + 3600);
    writer.settle();
    EXPECT_EQ(column(path, "analytics_unverified_events", "insert_id").size(), 4);

    // Queued just before the link opens, written or not: vouched for all the same.
    ASSERT_TRUE(writer.enqueue({row("queued", "u", "a", false)}));
    writer.vouch("u", "a", QDateTime::currentSecsSinceEpoch() - 300);
    writer.settle();
    // "twice" leads because it was verified from the start; "mine" and "queued" join behind it as
    // they are moved. The unverified "twice" is in neither list: it gives way to the copy already
    // verified.
    EXPECT_EQ(column(path, "analytics_events", "insert_id"), (QStringList{"twice", "mine", "queued"}));
    EXPECT_EQ(column(path, "analytics_unverified_events", "insert_id"), (QStringList{"other-address", "other-user"}));
    // Profiles follow the same rule: the one of user "u" moves and the one of "v", sent from the
    // same address, stays.
    EXPECT_EQ(column(path, "analytics_profiles", "distinct_id"), QStringList{"u"});
    EXPECT_EQ(column(path, "analytics_unverified_profiles", "distinct_id"), QStringList{"v"});
}

}  // namespace
