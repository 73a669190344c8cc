#include "AnalyticsWriter.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QtDebug>
#include <tuple>

namespace DevService {
namespace {

const char* const kEventTables[] = {"analytics_events", "analytics_unverified_events"};
const char* const kProfileTables[] = {"analytics_profiles", "analytics_unverified_profiles"};
// Trimmed first when the database is full.
const char* const kTrimOrder[] = {"analytics_unverified_events", "analytics_unverified_profiles", "analytics_events",
                                  "analytics_profiles"};

qint64 nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

// The text column a table keeps its row's content in.
QLatin1String contentColumn(const char* table) {
    return QLatin1String(QByteArray(table).endsWith("events") ? "properties" : "body");
}

qint64 schemaObjects(QSqlDatabase& database) {
    QSqlQuery query(QStringLiteral("SELECT COUNT(*) FROM sqlite_master"), database);
    return query.next() ? query.value(0).toLongLong() : 0;
}

// What one row takes in the database beyond its content, roughly: keys, ids and index entries.
constexpr qint64 kRowOverheadBytes = 512;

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
    // Deleted rows give their pages back to the file system (an older database is rebuilt once for that),
    // so that the files, not only the rows, stay within the size.
    bool made = true;
    if (pragma(database, "auto_vacuum") != 2) {
        made = query.exec("PRAGMA auto_vacuum=INCREMENTAL") && query.exec("VACUUM");
    }
    made = made && query.exec("PRAGMA journal_mode=WAL") && query.exec("PRAGMA synchronous=NORMAL");
    for (const char* table : kEventTables) {
        made = made &&
               query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                                         "token TEXT NOT NULL, insert_id TEXT NOT NULL, distinct_id TEXT NOT NULL, "
                                         "session_id TEXT NOT NULL, event TEXT NOT NULL, properties TEXT NOT NULL, "
                                         "received_at INTEGER NOT NULL DEFAULT 0, caller TEXT NOT NULL DEFAULT '', "
                                         "size INTEGER NOT NULL DEFAULT 0, network TEXT NOT NULL DEFAULT '', "
                                         "UNIQUE (token, insert_id))")
                              .arg(QLatin1String(table)));
    }
    for (const char* table : kProfileTables) {
        made = made &&
               query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                                         "token TEXT NOT NULL, distinct_id TEXT NOT NULL, operation TEXT NOT NULL, "
                                         "body TEXT NOT NULL, received_at INTEGER NOT NULL DEFAULT 0, "
                                         "caller TEXT NOT NULL DEFAULT '', size INTEGER NOT NULL DEFAULT 0, "
                                         "network TEXT NOT NULL DEFAULT '')")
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
        // Rows of earlier versions have no sender address or network; their size is that of their content.
        for (const char* column : {"caller TEXT NOT NULL DEFAULT ''", "size INTEGER NOT NULL DEFAULT 0",
                                   "network TEXT NOT NULL DEFAULT ''"}) {
            query.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2").arg(QLatin1String(table), QLatin1String(column)));
        }
        made = made && query.exec(QStringLiteral("UPDATE %1 SET size = LENGTH(%2) WHERE size = 0")
                                      .arg(QLatin1String(table), contentColumn(table)));
        for (const char* index :
             {"received_at", "network, size", "network, distinct_id, size", "network, caller, size"}) {
            made = made && query.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS \"%1_%2\" ON %1 (%2)")
                                          .arg(QLatin1String(table), QLatin1String(index)));
        }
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

void AnalyticsWriter::vouch(const QString& distinctId, const QString& caller, qint64 sinceSeconds) {
    QMetaObject::invokeMethod(worker_, [this, distinctId, caller, sinceSeconds] {
        if (!QSqlDatabase::contains(connectionName_)) return;
        flush();
        moveToVerified(distinctId, caller, sinceSeconds);
    });
}

void AnalyticsWriter::settle() {
    QMetaObject::invokeMethod(
        worker_,
        [this] {
            if (QSqlDatabase::contains(connectionName_)) flush();
        },
        Qt::BlockingQueuedConnection);
}

void AnalyticsWriter::moveToVerified(const QString& distinctId, const QString& caller, qint64 sinceSeconds) {
    QSqlDatabase database = QSqlDatabase::database(connectionName_);
    static const QLatin1String kEventColumns(
        "token, insert_id, distinct_id, session_id, event, properties, received_at, caller, size, network");
    static const QLatin1String kProfileColumns(
        "token, distinct_id, operation, body, received_at, caller, size, network");
    database.transaction();
    QSqlQuery query(database);
    bool moved = true;
    for (const auto& [verified, unverified, columns] :
         {std::tuple{kEventTables[0], kEventTables[1], kEventColumns},
          std::tuple{kProfileTables[0], kProfileTables[1], kProfileColumns}}) {
        const QString rows = QStringLiteral("FROM %1 WHERE distinct_id = ? AND caller = ? AND received_at >= ?")
                                 .arg(QLatin1String(unverified));
        // An event stored verified already (sent twice) keeps its one copy.
        query.prepare(QStringLiteral("INSERT OR IGNORE INTO %1 (%2) SELECT %2 %3 ORDER BY seq")
                          .arg(QLatin1String(verified), columns, rows));
        for (const QVariant& value : {QVariant(distinctId), QVariant(caller), QVariant(sinceSeconds)})
            query.addBindValue(value);
        moved = moved && query.exec();
        query.prepare(QStringLiteral("DELETE %1").arg(rows));
        for (const QVariant& value : {QVariant(distinctId), QVariant(caller), QVariant(sinceSeconds)})
            query.addBindValue(value);
        moved = moved && query.exec();
    }
    if (!moved || !database.commit()) {
        qWarning().noquote() << "Analytics: rows not verified:" << query.lastError().text();
        database.rollback();
    }
}

void AnalyticsWriter::flush() {
    std::vector<AnalyticsRow> rows;
    {
        QMutexLocker lock(&mutex_);
        rows.swap(queued_);
    }
    // Each transaction's pages pass through the WAL: a bounded share of the size at a time.
    const qint64 transactionBytes = std::clamp<qint64>(limits_.maxStoredBytes / 32, 16 * 1024, 4 * 1024 * 1024);
    size_t first = 0;
    while (first < rows.size()) {
        size_t end = first;
        qint64 bytes = 0;
        while (end < rows.size() && (end == first || bytes < transactionBytes)) {
            bytes += rows[end].body.size() + kRowOverheadBytes;
            ++end;
        }
        write(rows, first, end);
        keepWithinSize();
        first = end;
    }
    if (expireOldRows()) keepWithinSize();
}

void AnalyticsWriter::write(const std::vector<AnalyticsRow>& rows, size_t first, size_t end) {
    QSqlDatabase database = QSqlDatabase::database(connectionName_);
    const qint64 now = nowSeconds();
    database.transaction();
    QSqlQuery query(database);
    int failed = 0;
    QString failure;
    for (size_t i = first; i < end; ++i) {
        const AnalyticsRow& row = rows[i];
        // A row without a known sender is kept with an empty one, never bound as NULL.
        const QString caller = row.caller.isNull() ? QStringLiteral("") : row.caller;
        const QString network = row.network.isNull() ? QStringLiteral("") : row.network;
        if (row.operation.isEmpty()) {
            query.prepare(
                QStringLiteral("INSERT INTO %1 (token, insert_id, distinct_id, session_id, event, "
                               "properties, caller, network, size, received_at) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (token, insert_id) DO NOTHING")
                    .arg(QLatin1String(kEventTables[row.verified ? 0 : 1])));
            for (const QString& value :
                 {row.token, row.insertId, row.distinctId, row.sessionId, row.event, row.body, caller, network})
                query.addBindValue(value);
        } else {
            query.prepare(QStringLiteral("INSERT INTO %1 (token, distinct_id, operation, body, caller, network, size, "
                                         "received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
                              .arg(QLatin1String(kProfileTables[row.verified ? 0 : 1])));
            for (const QString& value : {row.token, row.distinctId, row.operation, row.body, caller, network})
                query.addBindValue(value);
        }
        query.addBindValue(static_cast<qint64>(row.body.size()));
        query.addBindValue(now);
        if (!query.exec()) {
            ++failed;
            failure = query.lastError().text();
        }
    }
    if (!database.commit() || failed > 0) {
        qWarning().noquote() << "Analytics: rows not stored:" << failed << failure << database.lastError().text();
    }
}

// Rows past their time go, once a second; true when that was now.
bool AnalyticsWriter::expireOldRows() {
    const qint64 now = nowSeconds();
    if (now == lastExpirySeconds_) return false;
    lastExpirySeconds_ = now;
    QSqlQuery query(QSqlDatabase::database(connectionName_));
    for (const char* table : kTrimOrder) {
        query.prepare(QStringLiteral("DELETE FROM %1 WHERE received_at < ?").arg(QLatin1String(table)));
        query.addBindValue(now - limits_.keepSeconds);
        query.exec();
    }
    return true;
}

qint64 AnalyticsWriter::storedBytes() const {
    QSqlDatabase database = QSqlDatabase::database(connectionName_);
    return (pragma(database, "page_count") - pragma(database, "freelist_count")) * pragma(database, "page_size");
}

qint64 AnalyticsWriter::walBytes() const { return QFileInfo(path_ + QStringLiteral("-wal")).size(); }

// The rows stay within half of what the size leaves beyond the empty tables and their indexes, with room for
// the next transaction's pages in the database and in the WAL; beyond half they are trimmed back to three
// eighths. Deleted pages go back to the file system and the WAL is emptied after every step, so neither
// grows past its share.
void AnalyticsWriter::keepWithinSize() {
    QSqlDatabase database = QSqlDatabase::database(connectionName_);
    QSqlQuery query(database);
    auto release = [&] {
        query.exec(QStringLiteral("PRAGMA incremental_vacuum"));
        while (query.next()) {
        }
        query.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        while (query.next()) {
        }
    };
    // One page for each table and index, and the schema's own.
    const qint64 emptyBytes = (schemaObjects(database) + 1) * pragma(database, "page_size");
    const qint64 room = std::max<qint64>(0, limits_.maxStoredBytes - emptyBytes);
    if (storedBytes() > emptyBytes + room / 2) {
        for (const char* table : kTrimOrder) {
            while (storedBytes() > emptyBytes + room * 3 / 8 && trimLargestNetwork(table)) release();
        }
    }
    if (pragma(database, "freelist_count") > 0 || walBytes() > 0) release();
}

// Deletes the oldest eighth (at least a few rows) of the rows of the network holding the most in the table, within
// it those of the account holding the most where accounts are vouched for, else of the address holding the most;
// false when the table is empty. Many senders in a few networks then lose their own rows, whoever holds the most
// elsewhere, and a flood from an address that others of the network share costs the flooder's rows, not theirs.
bool AnalyticsWriter::trimLargestNetwork(const char* table) {
    QSqlDatabase database = QSqlDatabase::database(connectionName_);
    struct Group {
        QString value;
        qint64 rows = 0;
    };
    auto largest = [&](const QString& column, const QString& where, const QStringList& bound) {
        QSqlQuery query(database);
        query.prepare(QStringLiteral("SELECT %2, COUNT(*) FROM %1 %3 GROUP BY %2 ORDER BY SUM(size) DESC LIMIT 1")
                          .arg(QLatin1String(table), column, where));
        for (const QString& value : bound) query.addBindValue(value);
        return query.exec() && query.next() ? Group{query.value(0).toString(), query.value(1).toLongLong()} : Group{};
    };
    const Group network = largest(QStringLiteral("network"), {}, {});
    if (network.rows == 0) return false;
    // Only a verified row's account is more than a claim; an unverified one could name anybody.
    const bool verified = !QByteArray(table).contains("unverified");
    const QString within = verified ? QStringLiteral("distinct_id") : QStringLiteral("caller");
    const Group sender = largest(within, QStringLiteral("WHERE network = ?"), {network.value});
    QSqlQuery query(database);
    query.prepare(QStringLiteral("DELETE FROM %1 WHERE seq IN (SELECT seq FROM %1 WHERE network = ? AND %2 = ? "
                                 "ORDER BY seq LIMIT ?)")
                      .arg(QLatin1String(table), within));
    query.addBindValue(network.value);
    query.addBindValue(sender.value);
    query.addBindValue(std::max<qint64>(16, sender.rows / 8));
    return query.exec() && query.numRowsAffected() > 0;
}

}  // namespace DevService
