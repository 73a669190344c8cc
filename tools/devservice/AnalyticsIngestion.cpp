#include "AnalyticsIngestion.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace DevService {

namespace {

// The program reads the body only for profiles: "1" accepted, anything else refused.
QHttpServerResponse answer(QHttpServerResponse::StatusCode status, bool accepted) {
    return QHttpServerResponse("text/plain", accepted ? QByteArray("1") : QByteArray("0"), status);
}

QHttpServerResponse refused(QHttpServerResponse::StatusCode status) { return answer(status, false); }

// "data=" followed by percent-encoded Base64 of a JSON array.
std::optional<QJsonArray> decodeTrackBody(const QByteArray& body) {
    if (!body.startsWith("data=")) return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromPercentEncoding(body.mid(5)),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(*decoded, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
    return document.array();
}

bool isEvent(const QJsonValue& value) {
    const QJsonObject event = value.toObject();
    const QJsonObject properties = event.value("properties").toObject();
    return value.isObject() && event.value("event").isString() && !event.value("event").toString().isEmpty() &&
           event.value("properties").isObject() && properties.value("token").isString() &&
           properties.value("$insert_id").isString() && !properties.value("$insert_id").toString().isEmpty();
}

const char* const kProfileOperations[] = {"$set", "$set_once", "$union"};

QString profileOperation(const QJsonObject& update) {
    QString found;
    for (const char* operation : kProfileOperations) {
        if (!update.contains(operation)) continue;
        if (!found.isEmpty() || !update.value(operation).isObject()) return {};
        found = QString::fromLatin1(operation);
    }
    return found;
}

}  // namespace

AnalyticsIngestion::AnalyticsIngestion(const QString& stateDirectory, const QStringList& projectTokens)
    : stateDirectory_(stateDirectory),
      projectTokens_(projectTokens),
      connectionName_(QStringLiteral("analytics-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

AnalyticsIngestion::~AnalyticsIngestion() {
    QSqlDatabase::database(connectionName_, false).close();
    QSqlDatabase::removeDatabase(connectionName_);
}

QString AnalyticsIngestion::databasePath(const QString& stateDirectory) {
    return stateDirectory + QStringLiteral("/analytics.sqlite");
}

bool AnalyticsIngestion::open(QString& error) {
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName_);
    database.setDatabaseName(databasePath(stateDirectory_));
    if (!database.open()) {
        error = QStringLiteral("analytics database: ") + database.lastError().text();
        return false;
    }
    QSqlQuery query(database);
    const bool created =
        query.exec(
            "CREATE TABLE IF NOT EXISTS analytics_events (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
            "token TEXT NOT NULL, insert_id TEXT NOT NULL, distinct_id TEXT NOT NULL, session_id TEXT NOT NULL, "
            "event TEXT NOT NULL, properties TEXT NOT NULL, UNIQUE (token, insert_id))") &&
        query.exec(
            "CREATE TABLE IF NOT EXISTS analytics_profiles (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
            "token TEXT NOT NULL, distinct_id TEXT NOT NULL, operation TEXT NOT NULL, body TEXT NOT NULL)") &&
        query.exec(
            "CREATE TABLE IF NOT EXISTS analytics_requests (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
            "path TEXT NOT NULL)");
    if (!created) error = QStringLiteral("analytics database: ") + query.lastError().text();
    return created;
}

void AnalyticsIngestion::install(QHttpServer& server) {
    using Method = QHttpServerRequest::Method;
    server.route("/track", Method::Post, [this](const QHttpServerRequest& request) { return track(request); });
    server.route("/engage", Method::Post, [this](const QHttpServerRequest& request) { return engage(request); });
}

void AnalyticsIngestion::recordRequest(const QString& path) {
    QSqlQuery query(QSqlDatabase::database(connectionName_));
    query.prepare("INSERT INTO analytics_requests (path) VALUES (?)");
    query.addBindValue(path);
    query.exec();
}

QHttpServerResponse AnalyticsIngestion::track(const QHttpServerRequest& request) {
    using Status = QHttpServerResponse::StatusCode;
    recordRequest(QStringLiteral("/track"));
    if (request.body().size() > kMaxBodyBytes) return refused(Status::PayloadTooLarge);
    const auto events = decodeTrackBody(request.body());
    if (!events || events->isEmpty() || events->size() > kMaxBatch) return refused(Status::BadRequest);
    for (const QJsonValue& value : *events) {
        if (!isEvent(value)) return refused(Status::BadRequest);
        if (!projectTokens_.contains(value.toObject().value("properties").toObject().value("token").toString()))
            return refused(Status::Unauthorized);
    }
    QSqlDatabase database = QSqlDatabase::database(connectionName_);
    database.transaction();
    QSqlQuery query(database);
    query.prepare(
        "INSERT INTO analytics_events (token, insert_id, distinct_id, session_id, event, properties) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (token, insert_id) DO NOTHING");
    for (const QJsonValue& value : *events) {
        const QJsonObject event = value.toObject();
        const QJsonObject properties = event.value("properties").toObject();
        query.addBindValue(properties.value("token").toString());
        query.addBindValue(properties.value("$insert_id").toString());
        // An event before sign-in has no user; it is kept with an empty one, never bound as NULL.
        query.addBindValue(properties.value("distinct_id").toString(QStringLiteral("")));
        query.addBindValue(properties.value("sessionId").toString(QStringLiteral("")));
        query.addBindValue(event.value("event").toString());
        query.addBindValue(QString::fromUtf8(QJsonDocument(properties).toJson(QJsonDocument::Compact)));
        if (!query.exec()) {
            database.rollback();
            return refused(Status::ServiceUnavailable);
        }
    }
    if (!database.commit()) return refused(Status::ServiceUnavailable);
    return answer(Status::Ok, true);
}

QHttpServerResponse AnalyticsIngestion::engage(const QHttpServerRequest& request) {
    using Status = QHttpServerResponse::StatusCode;
    recordRequest(QStringLiteral("/engage"));
    if (request.body().size() > kMaxBodyBytes) return refused(Status::PayloadTooLarge);
    const QJsonDocument document = QJsonDocument::fromJson(request.body());
    const QJsonArray updates = document.array();
    if (!document.isArray() || updates.size() != 1 || !updates.first().isObject()) return refused(Status::BadRequest);
    const QJsonObject update = updates.first().toObject();
    const QString operation = profileOperation(update);
    const QString distinctId = update.value("$distinct_id").toString();
    if (operation.isEmpty() || distinctId.isEmpty()) return refused(Status::BadRequest);
    const QString token = update.value("$token").toString();
    if (!projectTokens_.contains(token)) return refused(Status::Unauthorized);
    QSqlQuery query(QSqlDatabase::database(connectionName_));
    query.prepare("INSERT INTO analytics_profiles (token, distinct_id, operation, body) VALUES (?, ?, ?, ?)");
    query.addBindValue(token);
    query.addBindValue(distinctId);
    query.addBindValue(operation);
    query.addBindValue(QString::fromUtf8(QJsonDocument(update).toJson(QJsonDocument::Compact)));
    if (!query.exec()) return refused(Status::ServiceUnavailable);
    return answer(Status::Ok, true);
}

}  // namespace DevService
