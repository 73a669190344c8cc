/*
 * Receives analytics posts over HTTP, checks them and passes them as rows to writer_, which owns
 * the database. Both handlers follow one order: count the request, charge the caller's rate, bound
 * the body, parse, check the project token, then build rows and enqueue them. The cheap refusals
 * come first, so a caller over its rate costs no parsing. Each row records whether verifier_
 * confirmed its user for this caller, and linkOpened can vouch for rows sent shortly before the
 * link.
 */
#include "AnalyticsIngestion.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "AddressKeys.h"

namespace DevService {

namespace {

// The program reads the body only for profiles: "1" accepted, anything else refused.
QHttpServerResponse answer(QHttpServerResponse::StatusCode status, bool accepted) {
    return QHttpServerResponse("text/plain", accepted ? QByteArray("1") : QByteArray("0"), status);
}

QHttpServerResponse refused(QHttpServerResponse::StatusCode status) { return answer(status, false); }

// "data=" followed by percent-encoded Base64 of a JSON array.
std::optional<QJsonArray> decodeTrackBody(const QByteArray& body) {
    // Percent-decoding has to come before Base64, since characters such as + and = arrive escaped.
    // Base64 errors abort instead of being skipped, so a damaged body is refused as a whole.
    if (!body.startsWith("data=")) return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromPercentEncoding(body.mid(5)),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(*decoded, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
    return document.array();
}

// The lookups before the isObject tests do no harm, because toObject gives an empty object for
// other types. A missing "distinct_id" is allowed here and becomes an empty user in track; the
// token's value is also checked there.
bool isEvent(const QJsonValue& value) {
    const QJsonObject event = value.toObject();
    const QJsonObject properties = event.value("properties").toObject();
    return value.isObject() && event.value("event").isString() && !event.value("event").toString().isEmpty() &&
           event.value("properties").isObject() && properties.value("token").isString() &&
           properties.value("$insert_id").isString() && !properties.value("$insert_id").toString().isEmpty();
}

const char* const kProfileOperations[] = {"$set", "$set_once", "$union"};

// Returns the single operation of the update, or an empty string when there is none, more than
// one, or one whose value is not an object. An update with both "$set" and "$union" is therefore
// refused by engage.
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

AnalyticsIngestion::AnalyticsIngestion(const QString& stateDirectory, const QStringList& projectTokens, Limits limits,
                                       Verifier verifier)
    : projectTokens_(projectTokens),
      limits_(limits),
      verifier_(std::move(verifier)),
      writer_(databasePath(stateDirectory), limits.storage),
      requests_(limits.requestsPerMinute, 60000) {}

// Must name the same method and paths as the routes in install, or the larger body allowance and
// the handlers no longer agree.
bool AnalyticsIngestion::isIngestion(const QByteArray& method, const QByteArray& path) {
    return method == "POST" && (path == "/track" || path == "/engage");
}

QString AnalyticsIngestion::databasePath(const QString& stateDirectory) {
    return stateDirectory + QStringLiteral("/analytics.sqlite");
}

bool AnalyticsIngestion::open(QString& error) { return writer_.open(error); }

void AnalyticsIngestion::linkOpened(const QString& userId, const QString& caller) {
    // Reaches back 300 seconds: a link opening at 1000 vouches from 700 on.
    writer_.vouch(userId, caller, QDateTime::currentSecsSinceEpoch() - kVouchedBeforeLinkSeconds);
}

QJsonObject AnalyticsIngestion::requestCounts() const {
    return {{"track", trackRequests_}, {"engage", engageRequests_}};
}

bool AnalyticsIngestion::admit(const QHostAddress& caller) {
    // Passes all keys of the caller, so an IPv6 caller is held to the budgets of its /64, /56 and
    // /48 together, and an IPv4 caller to that of its one address.
    return requests_.admit(callerKeys(caller), QDateTime::currentMSecsSinceEpoch());
}

// The routes capture this, so the object must outlive the server's use of them.
void AnalyticsIngestion::install(QHttpServer& server) {
    using Method = QHttpServerRequest::Method;
    server.route("/track", Method::Post, [this](const QHttpServerRequest& request) { return track(request); });
    server.route("/engage", Method::Post, [this](const QHttpServerRequest& request) { return engage(request); });
}

QHttpServerResponse AnalyticsIngestion::track(const QHttpServerRequest& request) {
    using Status = QHttpServerResponse::StatusCode;
    // Counted before any check, so refused requests show in requestCounts too.
    ++trackRequests_;
    if (!admit(request.remoteAddress())) return refused(Status::TooManyRequests);
    if (request.body().size() > kMaxBodyBytes) return refused(Status::PayloadTooLarge);
    const auto events = decodeTrackBody(request.body());
    if (!events || events->isEmpty() || events->size() > kMaxBatch) return refused(Status::BadRequest);
    // The whole batch is checked before any row is built: one malformed event or unknown token
    // among fifty refuses them all, and nothing is stored in part.
    for (const QJsonValue& value : *events) {
        if (!isEvent(value)) return refused(Status::BadRequest);
        if (!projectTokens_.contains(value.toObject().value("properties").toObject().value("token").toString()))
            return refused(Status::Unauthorized);
    }
    // All events of a request share one sender, so its keys are worked out once for the batch.
    const QString caller = callerKey(request.remoteAddress());
    const QString network = networkShareKey(request.remoteAddress());
    std::vector<AnalyticsRow> rows;
    for (const QJsonValue& value : *events) {
        const QJsonObject event = value.toObject();
        const QJsonObject properties = event.value("properties").toObject();
        AnalyticsRow row;
        row.token = properties.value("token").toString();
        row.insertId = properties.value("$insert_id").toString();
        // An event before sign-in has no user; it is kept with an empty one, never bound as NULL.
        row.distinctId = properties.value("distinct_id").toString(QStringLiteral(""));
        row.sessionId = properties.value("sessionId").toString(QStringLiteral(""));
        row.event = event.value("event").toString();
        // Holds only the properties, in compact form; the event's name is kept apart in row.event.
        row.body = QString::fromUtf8(QJsonDocument(properties).toJson(QJsonDocument::Compact));
        // An event without a user is unverified and the verifier is not asked. Being unverified
        // does not refuse the event: the row is queued with the flag false.
        row.verified = !row.distinctId.isEmpty() && verifier_(row.distinctId, caller);
        row.caller = caller;
        row.network = network;
        rows.push_back(std::move(row));
    }
    // The batch goes over in one call and is answered as one. A writer that does not take it gives
    // 503 instead of an acceptance.
    if (!writer_.enqueue(std::move(rows))) return refused(Status::ServiceUnavailable);
    return answer(Status::Ok, true);
}

// Takes plain JSON, unlike track, and exactly one update in the array. The row carries an
// operation but no event name or insert id.
QHttpServerResponse AnalyticsIngestion::engage(const QHttpServerRequest& request) {
    using Status = QHttpServerResponse::StatusCode;
    ++engageRequests_;
    if (!admit(request.remoteAddress())) return refused(Status::TooManyRequests);
    if (request.body().size() > kMaxBodyBytes) return refused(Status::PayloadTooLarge);
    const QJsonDocument document = QJsonDocument::fromJson(request.body());
    const QJsonArray updates = document.array();
    // array() is empty for anything but an array, so reading it before this test is harmless, and
    // the size test runs before first(), which needs an element.
    if (!document.isArray() || updates.size() != 1 || !updates.first().isObject()) return refused(Status::BadRequest);
    const QJsonObject update = updates.first().toObject();
    const QString operation = profileOperation(update);
    const QString distinctId = update.value("$distinct_id").toString();
    if (operation.isEmpty() || distinctId.isEmpty()) return refused(Status::BadRequest);
    const QString token = update.value("$token").toString();
    if (!projectTokens_.contains(token)) return refused(Status::Unauthorized);
    AnalyticsRow row;
    row.token = token;
    row.distinctId = distinctId;
    row.operation = operation;
    row.body = QString::fromUtf8(QJsonDocument(update).toJson(QJsonDocument::Compact));
    row.caller = callerKey(request.remoteAddress());
    // row.caller has to be set first, since the verifier matches the user against that key.
    row.verified = verifier_(distinctId, row.caller);
    row.network = networkShareKey(request.remoteAddress());
    if (!writer_.enqueue({std::move(row)})) return refused(Status::ServiceUnavailable);
    return answer(Status::Ok, true);
}

}  // namespace DevService
