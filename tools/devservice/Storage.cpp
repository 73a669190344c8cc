#include "Storage.h"

#include <sodium.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <QtDebug>

namespace DevService {
namespace {

constexpr int kSigningKeyBytes = 32;

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS signing_key (id INTEGER PRIMARY KEY, key_hex TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS users (id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, "
    "password_hash TEXT NOT NULL, created BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
    "refresh_hash TEXT NOT NULL, refresh_expires BIGINT NOT NULL, access_generation BIGINT NOT NULL, "
    "revoked INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, name TEXT NOT NULL, "
    "mode TEXT NOT NULL, announcement TEXT NOT NULL, location TEXT NOT NULL, latitude DOUBLE PRECISION, "
    "longitude DOUBLE PRECISION, public_ip_override TEXT NOT NULL, last_peer_address TEXT NOT NULL, "
    "created BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS grants (server_id TEXT NOT NULL, client_id TEXT NOT NULL, "
    "public_key TEXT NOT NULL, client_address TEXT NOT NULL, PRIMARY KEY (server_id, client_id))",
    "CREATE TABLE IF NOT EXISTS domain_rules (device_id TEXT PRIMARY KEY, rules TEXT NOT NULL, "
    "allow_all INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS reports (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, device_id TEXT NOT NULL, "
    "trigger_type TEXT NOT NULL, app_version TEXT NOT NULL, notes TEXT NOT NULL, stored_name TEXT NOT NULL, "
    "size BIGINT NOT NULL, created BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS one_time_codes (code_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
    "redirect TEXT NOT NULL, expires BIGINT NOT NULL, created BIGINT NOT NULL DEFAULT 0)",
};

QVariant optionalDouble(const std::optional<double>& value) {
    return value ? QVariant(*value) : QVariant(QMetaType::fromType<double>());
}

std::optional<double> readOptionalDouble(const QVariant& value) {
    if (value.isNull()) return std::nullopt;
    return value.toDouble();
}

}  // namespace

Storage::Storage() : connectionName_(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

Storage::~Storage() {
    {
        QSqlDatabase database = QSqlDatabase::database(connectionName_, false);
        if (database.isValid()) database.close();
    }
    QSqlDatabase::removeDatabase(connectionName_);
}

bool Storage::open(const QString& stateDirectory, const QString& databaseUrl, QString& error) {
    QSqlDatabase database;
    if (databaseUrl.isEmpty()) {
        // The database holds the signing key: owner-only directory.
        if (!QDir().mkpath(stateDirectory)) {
            error = QStringLiteral("cannot create state directory %1").arg(stateDirectory);
            return false;
        }
        QFile::setPermissions(stateDirectory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName_);
        database.setDatabaseName(QDir(stateDirectory).filePath(QStringLiteral("service.db")));
    } else {
        const QUrl url(databaseUrl);
        if (!url.isValid() ||
            (url.scheme() != QLatin1String("postgresql") && url.scheme() != QLatin1String("postgres"))) {
            error = QStringLiteral("the database URL must be postgresql://user:password@host:port/name");
            return false;
        }
        database = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName_);
        // A socket directory may be given as ?host=/path, as libpq accepts it.
        const QString socketDirectory = QUrlQuery(url).queryItemValue(QStringLiteral("host"));
        database.setHostName(socketDirectory.isEmpty() ? url.host() : socketDirectory);
        if (url.port() > 0) database.setPort(url.port());
        database.setUserName(url.userName());
        database.setPassword(url.password());
        database.setDatabaseName(url.path().mid(1));
    }
    if (!database.open()) {
        error = QStringLiteral("cannot open the database: %1").arg(database.lastError().text());
        return false;
    }
    if (databaseUrl.isEmpty()) {
        // WAL with NORMAL sync: a killed process loses nothing that was committed.
        execute(QStringLiteral("PRAGMA journal_mode=WAL"));
        execute(QStringLiteral("PRAGMA synchronous=NORMAL"));
        QFile::setPermissions(database.databaseName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    if (!createSchema()) {
        error = QStringLiteral("cannot create the tables: %1").arg(database.lastError().text());
        return false;
    }
    return true;
}

bool Storage::createSchema() {
    for (const char* statement : kSchema) {
        if (!execute(QString::fromLatin1(statement))) return false;
    }
    // A database from before codes kept the order they were made in.
    QSqlQuery probe(QSqlDatabase::database(connectionName_));
    if (probe.exec(QStringLiteral("SELECT created FROM one_time_codes LIMIT 1"))) return true;
    return execute(QStringLiteral("ALTER TABLE one_time_codes ADD COLUMN created BIGINT NOT NULL DEFAULT 0"));
}

bool Storage::execute(const QString& statement, const QVariantList& values) {
    QSqlQuery query(QSqlDatabase::database(connectionName_));
    // PostgreSQL prepares no schema statements: those without values run directly.
    if (values.isEmpty()) {
        if (query.exec(statement)) return true;
        qWarning().noquote() << "Storage: statement failed:" << query.lastError().text();
        return false;
    }
    if (!query.prepare(statement)) {
        qWarning().noquote() << "Storage: cannot prepare statement:" << query.lastError().text();
        return false;
    }
    for (const QVariant& value : values) {
        // A null QString would bind as SQL NULL; the text columns hold "" instead.
        const bool nullText = value.metaType() == QMetaType::fromType<QString>() && value.toString().isNull();
        query.addBindValue(nullText ? QVariant(QStringLiteral("")) : value);
    }
    if (!query.exec()) {
        qWarning().noquote() << "Storage: statement failed:" << query.lastError().text();
        return false;
    }
    return true;
}

QByteArray Storage::signingKey() {
    QSqlQuery query(QSqlDatabase::database(connectionName_));
    if (query.exec(QStringLiteral("SELECT key_hex FROM signing_key WHERE id = 1")) && query.next()) {
        const QByteArray key = QByteArray::fromHex(query.value(0).toByteArray());
        if (key.size() == kSigningKeyBytes) return key;
    }
    QByteArray key(kSigningKeyBytes, '\0');
    randombytes_buf(key.data(), key.size());
    execute(QStringLiteral("INSERT INTO signing_key (id, key_hex) VALUES (1, ?) "
                           "ON CONFLICT (id) DO UPDATE SET key_hex = excluded.key_hex"),
            {QString::fromLatin1(key.toHex())});
    return key;
}

std::vector<User> Storage::loadUsers() {
    std::vector<User> users;
    QSqlQuery query(QSqlDatabase::database(connectionName_));
    query.exec(QStringLiteral("SELECT id, email, password_hash, created FROM users"));
    while (query.next()) {
        users.push_back({query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                         query.value(3).toLongLong()});
    }
    return users;
}

std::vector<Session> Storage::loadSessions() {
    std::vector<Session> sessions;
    QSqlQuery query(QSqlDatabase::database(connectionName_));
    query.exec(
        QStringLiteral("SELECT id, user_id, refresh_hash, refresh_expires, access_generation, revoked FROM sessions"));
    while (query.next()) {
        sessions.push_back({query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                            query.value(3).toLongLong(), query.value(4).toLongLong(), query.value(5).toInt() != 0});
    }
    return sessions;
}

std::vector<Device> Storage::loadDevices() {
    std::vector<Device> devices;
    QSqlQuery query(QSqlDatabase::database(connectionName_));
    query.exec(QStringLiteral(
        "SELECT id, user_id, name, mode, announcement, location, latitude, longitude, public_ip_override, "
        "last_peer_address, created FROM devices ORDER BY created, id"));
    while (query.next()) {
        Device device;
        device.id = query.value(0).toString();
        device.userId = query.value(1).toString();
        device.name = query.value(2).toString();
        device.mode = query.value(3).toString();
        device.announcement = QJsonDocument::fromJson(query.value(4).toByteArray()).object();
        device.location = query.value(5).toString();
        device.latitude = readOptionalDouble(query.value(6));
        device.longitude = readOptionalDouble(query.value(7));
        device.publicIpOverride = query.value(8).toString();
        device.lastPeerAddress = query.value(9).toString();
        device.created = query.value(10).toLongLong();
        devices.push_back(std::move(device));
    }
    return devices;
}

std::vector<Grant> Storage::loadGrants() {
    std::vector<Grant> grants;
    QSqlQuery query(QSqlDatabase::database(connectionName_));
    query.exec(QStringLiteral("SELECT server_id, client_id, public_key, client_address FROM grants"));
    while (query.next()) {
        grants.push_back({query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                          query.value(3).toString()});
    }
    return grants;
}

std::vector<DomainRules> Storage::loadDomainRules() {
    std::vector<DomainRules> all;
    QSqlQuery query(QSqlDatabase::database(connectionName_));
    query.exec(QStringLiteral("SELECT device_id, rules, allow_all FROM domain_rules"));
    while (query.next()) {
        all.push_back({query.value(0).toString(), QJsonDocument::fromJson(query.value(1).toByteArray()).array(),
                       query.value(2).toInt() != 0});
    }
    return all;
}

std::vector<ReportRecord> Storage::loadReports() {
    std::vector<ReportRecord> reports;
    QSqlQuery query(QSqlDatabase::database(connectionName_));
    query.exec(
        QStringLiteral("SELECT id, user_id, device_id, trigger_type, app_version, notes, stored_name, size, "
                       "created FROM reports ORDER BY created"));
    while (query.next()) {
        reports.push_back({query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                           query.value(3).toString(), query.value(4).toString(), query.value(5).toString(),
                           query.value(6).toString(), query.value(7).toLongLong(), query.value(8).toLongLong(),
                           QStringList()});
    }
    return reports;
}

std::vector<OneTimeCode> Storage::loadOneTimeCodes() {
    std::vector<OneTimeCode> codes;
    QSqlQuery query(QSqlDatabase::database(connectionName_));
    query.exec(QStringLiteral("SELECT code_hash, user_id, redirect, expires, created FROM one_time_codes"));
    while (query.next()) {
        codes.push_back({query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                         query.value(3).toLongLong(), query.value(4).toLongLong()});
    }
    return codes;
}

bool Storage::saveUser(const User& user) {
    return execute(QStringLiteral("INSERT INTO users (id, email, password_hash, created) VALUES (?, ?, ?, ?) "
                                  "ON CONFLICT (id) DO UPDATE SET email = excluded.email, "
                                  "password_hash = excluded.password_hash"),
                   {user.id, user.email, user.passwordHash, user.created});
}

bool Storage::saveSession(const Session& session) {
    return execute(
        QStringLiteral("INSERT INTO sessions (id, user_id, refresh_hash, refresh_expires, access_generation, revoked) "
                       "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET refresh_hash = excluded.refresh_hash, "
                       "refresh_expires = excluded.refresh_expires, access_generation = excluded.access_generation, "
                       "revoked = excluded.revoked"),
        {session.id, session.userId, session.refreshHash, session.refreshExpires, session.accessGeneration,
         session.revoked ? 1 : 0});
}

bool Storage::saveDevice(const Device& device) {
    return execute(
        QStringLiteral("INSERT INTO devices (id, user_id, name, mode, announcement, location, latitude, longitude, "
                       "public_ip_override, last_peer_address, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                       "ON CONFLICT (id) DO UPDATE SET name = excluded.name, mode = excluded.mode, "
                       "announcement = excluded.announcement, location = excluded.location, "
                       "latitude = excluded.latitude, longitude = excluded.longitude, "
                       "public_ip_override = excluded.public_ip_override, "
                       "last_peer_address = excluded.last_peer_address"),
        {device.id, device.userId, device.name, device.mode,
         QString::fromUtf8(QJsonDocument(device.announcement).toJson(QJsonDocument::Compact)), device.location,
         optionalDouble(device.latitude), optionalDouble(device.longitude), device.publicIpOverride,
         device.lastPeerAddress, device.created});
}

bool Storage::saveGrant(const Grant& grant) {
    return execute(QStringLiteral("INSERT INTO grants (server_id, client_id, public_key, client_address) "
                                  "VALUES (?, ?, ?, ?) ON CONFLICT (server_id, client_id) DO UPDATE SET "
                                  "public_key = excluded.public_key, client_address = excluded.client_address"),
                   {grant.serverId, grant.clientId, grant.publicKey, grant.clientAddress});
}

bool Storage::deleteGrant(const QString& serverId, const QString& clientId) {
    return execute(QStringLiteral("DELETE FROM grants WHERE server_id = ? AND client_id = ?"), {serverId, clientId});
}

bool Storage::saveDomainRules(const DomainRules& rules) {
    return execute(QStringLiteral("INSERT INTO domain_rules (device_id, rules, allow_all) VALUES (?, ?, ?) "
                                  "ON CONFLICT (device_id) DO UPDATE SET rules = excluded.rules, "
                                  "allow_all = excluded.allow_all"),
                   {rules.deviceId, QString::fromUtf8(QJsonDocument(rules.rules).toJson(QJsonDocument::Compact)),
                    rules.allowAllByDefault ? 1 : 0});
}

bool Storage::saveReport(const ReportRecord& report) {
    return execute(QStringLiteral("INSERT INTO reports (id, user_id, device_id, trigger_type, app_version, notes, "
                                  "stored_name, size, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                   {report.id, report.userId, report.deviceId, report.triggerType, report.appVersion, report.notes,
                    report.storedName, report.size, report.created});
}

bool Storage::saveOneTimeCode(const OneTimeCode& code) {
    return execute(QStringLiteral("INSERT INTO one_time_codes (code_hash, user_id, redirect, expires, created) "
                                  "VALUES (?, ?, ?, ?, ?)"),
                   {code.codeHash, code.userId, code.redirect, code.expires, code.created});
}

bool Storage::deleteReport(const QString& id) {
    return execute(QStringLiteral("DELETE FROM reports WHERE id = ?"), {id});
}

bool Storage::deleteOneTimeCode(const QString& codeHash) {
    return execute(QStringLiteral("DELETE FROM one_time_codes WHERE code_hash = ?"), {codeHash});
}

}  // namespace DevService
