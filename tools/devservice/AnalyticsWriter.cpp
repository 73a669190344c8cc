#include "AnalyticsWriter.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QtDebug>

namespace DevService {
namespace {

const char* const kEventTables[] = {"analytics_events", "analytics_unverified_events"};
const char* const kProfileTables[] = {"analytics_profiles", "analytics_unverified_profiles"};
// Trimmed first when the database is full.
const char* const kTrimOrder[] = {"analytics_unverified_events", "analytics_unverified_profiles", "analytics_events",
                                  "analytics_profiles"};

qint64 nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

qint64 pragma(QSqlDatabase& database, const char* name) {
    QSqlQuery query(QStringLiteral("PRAGMA %1").arg(QLatin1String(name)), database);
    return query.next() ? query.value(0).toLongLong() : 0;
}

}  // namespace

AnalyticsWriter::AnalyticsWriter(QString path, Limits limits)
    : path_(std::move(path)),
      limits_(limits),
      connectionName_(QStringLiteral("analytics-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {
    worker_ = new QObject;
    worker_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.start();
}

AnalyticsWriter::~AnalyticsWriter() {
    // What is queued is written, then the connection closes on the thread that made it.
    QMetaObject::invokeMethod(
        worker_,
        [this] {
            delete timer_;
            timer_ = nullptr;
            if (QSqlDatabase::contains(connectionName_)) {
                flush();
                QSqlDatabase::database(connectionName_, false).close();
            }
            QSqlDatabase::removeDatabase(connectionName_);
        },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

bool AnalyticsWriter::open(QString& error) {
    bool opened = false;
    QMetaObject::invokeMethod(
        worker_, [&] { openHere(error, opened); }, Qt::BlockingQueuedConnection);
    return opened;
}

void AnalyticsWriter::openHere(QString& error, bool& opened) {
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName_);
    database.setDatabaseName(path_);
    if (!database.open()) {
        error = QStringLiteral("analytics database: ") + database.lastError().text();
        return;
    }
    QSqlQuery query(database);
    bool made = query.exec("PRAGMA journal_mode=WAL") && query.exec("PRAGMA synchronous=NORMAL");
    for (const char* table : kEventTables) {
        made = made &&
               query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                                         "token TEXT NOT NULL, insert_id TEXT NOT NULL, distinct_id TEXT NOT NULL, "
                                         "session_id TEXT NOT NULL, event TEXT NOT NULL, properties TEXT NOT NULL, "
                                         "received_at INTEGER NOT NULL DEFAULT 0, UNIQUE (token, insert_id))")
                              .arg(QLatin1String(table)));
    }
    for (const char* table : kProfileTables) {
        made = made &&
               query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                                         "token TEXT NOT NULL, distinct_id TEXT NOT NULL, operation TEXT NOT NULL, "
                                         "body TEXT NOT NULL, received_at INTEGER NOT NULL DEFAULT 0)")
                              .arg(QLatin1String(table)));
    }
    for (const char* table : kTrimOrder) {
        // Databases of earlier versions have no arrival time yet: their rows count as arrived now, so the first
        // start keeps them for the whole retention time instead of deleting them at once.
        if (query.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN received_at INTEGER NOT NULL DEFAULT 0")
                           .arg(QLatin1String(table)))) {
            made = made &&
                   query.exec(
                       QStringLiteral("UPDATE %1 SET received_at = %2").arg(QLatin1String(table)).arg(nowSeconds()));
        }
        made =
            made &&
            query.exec(
                QStringLiteral("CREATE INDEX IF NOT EXISTS %1_received ON %1 (received_at)").arg(QLatin1String(table)));
    }
    if (!made) {
        error = QStringLiteral("analytics database: ") + query.lastError().text();
        return;
    }
    timer_ = new QTimer;
    connect(timer_, &QTimer::timeout, worker_, [this] { flush(); });
    timer_->start(limits_.flushMs);
    opened = true;
}

bool AnalyticsWriter::enqueue(std::vector<AnalyticsRow> rows) {
    QMutexLocker lock(&mutex_);
    if (queued_.size() + rows.size() > static_cast<size_t>(limits_.maxQueuedRows)) return false;
    std::move(rows.begin(), rows.end(), std::back_inserter(queued_));
    return true;
}

void AnalyticsWriter::flush() {
    std::vector<AnalyticsRow> rows;
    {
        QMutexLocker lock(&mutex_);
        rows.swap(queued_);
    }
    QSqlDatabase database = QSqlDatabase::database(connectionName_);
    if (!rows.empty()) {
        const qint64 now = nowSeconds();
        database.transaction();
        QSqlQuery query(database);
        int failed = 0;
        for (const AnalyticsRow& row : rows) {
            if (row.operation.isEmpty()) {
                query.prepare(QStringLiteral("INSERT INTO %1 (token, insert_id, distinct_id, session_id, event, "
                                             "properties, received_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
                                             "ON CONFLICT (token, insert_id) DO NOTHING")
                                  .arg(QLatin1String(kEventTables[row.verified ? 0 : 1])));
                for (const QString& value :
                     {row.token, row.insertId, row.distinctId, row.sessionId, row.event, row.body})
                    query.addBindValue(value);
            } else {
                query.prepare(QStringLiteral("INSERT INTO %1 (token, distinct_id, operation, body, received_at) "
                                             "VALUES (?, ?, ?, ?, ?)")
                                  .arg(QLatin1String(kProfileTables[row.verified ? 0 : 1])));
                for (const QString& value : {row.token, row.distinctId, row.operation, row.body})
                    query.addBindValue(value);
            }
            query.addBindValue(now);
            if (!query.exec()) ++failed;
        }
        if (!database.commit() || failed > 0) {
            qWarning().noquote() << "Analytics: rows not stored:" << failed << database.lastError().text();
        }
    }
    trim();
}

// Rows past their time go, then the oldest ones while the database is above its size.
void AnalyticsWriter::trim() {
    const qint64 now = nowSeconds();
    if (now == lastTrimSeconds_) return;
    lastTrimSeconds_ = now;
    QSqlDatabase database = QSqlDatabase::database(connectionName_);
    QSqlQuery query(database);
    for (const char* table : kTrimOrder) {
        query.prepare(QStringLiteral("DELETE FROM %1 WHERE received_at < ?").arg(QLatin1String(table)));
        query.addBindValue(now - limits_.keepSeconds);
        query.exec();
    }
    const qint64 pageSize = pragma(database, "page_size");
    auto usedBytes = [&] { return (pragma(database, "page_count") - pragma(database, "freelist_count")) * pageSize; };
    for (const char* table : kTrimOrder) {
        while (usedBytes() > limits_.maxStoredBytes) {
            QSqlQuery count(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table)), database);
            const qint64 rows = count.next() ? count.value(0).toLongLong() : 0;
            if (rows == 0) break;
            query.prepare(QStringLiteral("DELETE FROM %1 WHERE seq IN (SELECT seq FROM %1 ORDER BY seq LIMIT ?)")
                              .arg(QLatin1String(table)));
            query.addBindValue(std::max<qint64>(64, rows / 8));
            if (!query.exec()) break;
        }
    }
}

}  // namespace DevService
