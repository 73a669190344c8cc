// The analytics database across a service upgrade: rows an earlier version stored, before rows had an
// arrival time, are kept for the retention time like new ones.

#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "AnalyticsWriter.h"
#include "ServiceProcess.h"

namespace {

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

TEST(AnalyticsWriterTest, RowsOfAnEarlierVersionsDatabaseAreKeptAfterTheUpgrade) {
    DevServiceTest::ensureApplication();
    QTemporaryDir scratch;
    const QString path = scratch.filePath("analytics.sqlite");
    {
        QSqlDatabase database = QSqlDatabase::addDatabase("QSQLITE", "earlier-version");
        database.setDatabaseName(path);
        ASSERT_TRUE(database.open());
        QSqlQuery query(database);
        ASSERT_TRUE(query.exec(
            "CREATE TABLE analytics_events (seq INTEGER PRIMARY KEY AUTOINCREMENT, token TEXT NOT NULL, "
            "insert_id TEXT NOT NULL, distinct_id TEXT NOT NULL, session_id TEXT NOT NULL, event TEXT NOT NULL, "
            "properties TEXT NOT NULL, UNIQUE (token, insert_id))"));
        ASSERT_TRUE(
            query.exec("CREATE TABLE analytics_profiles (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "token TEXT NOT NULL, distinct_id TEXT NOT NULL, operation TEXT NOT NULL, "
                       "body TEXT NOT NULL)"));
        ASSERT_TRUE(
            query.exec("INSERT INTO analytics_events (token, insert_id, distinct_id, session_id, event, "
                       "properties) VALUES ('t', 'stored-before', 'd', 's', 'e', '{}')"));
    }
    QSqlDatabase::removeDatabase("earlier-version");

    DevService::AnalyticsWriter::Limits limits;
    limits.keepSeconds = 3600;
    {
        DevService::AnalyticsWriter writer(path, limits);
        QString error;
        ASSERT_TRUE(writer.open(error)) << error.toStdString();
        DevService::AnalyticsRow row{"t", "stored-after", "d", "s", "e", {}, "{}", true, {}, {}};
        ASSERT_TRUE(writer.enqueue({row}));
        // A write is followed by the retention sweep on the same pass.
        ASSERT_TRUE(QTest::qWaitFor([&] { return storedInsertIds(path).contains("stored-after"); }, 15000));
    }
    EXPECT_EQ(storedInsertIds(path), (QStringList{"stored-before", "stored-after"}));
}

}  // namespace
