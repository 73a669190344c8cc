/*
 * Serves HTTP routes that let a test steer and inspect the running service. install() registers
 * the routes, and each is wrapped by checked(), which runs authorized() on every request before
 * the handler sees it. A handler reads its JSON body or query, calls the account, signalling,
 * relay, report, analytics or connection object it needs, and turns the result into a JSON reply.
 * The class keeps no results of its own: reads show the shared objects as they are at that moment.
 * setPort() may follow install(), since the port is read per request, but until it is called
 * requests naming the real port are refused.
 */
#include "ControlApi.h"

#include <sodium.h>

#include <QJsonArray>

#include "HttpReplies.h"

namespace DevService {
namespace {

using Status = QHttpServerResponse::StatusCode;
using Method = QHttpServerRequest::Method;

// Turns a callee's yes or no into a reply. Settings that cannot miss pass true, and a failed
// device lookup passes false, so they answer in the same form.
QHttpServerResponse done(bool found) {
    return found ? jsonReply({{"ok", true}}, Status::Ok) : jsonReply({{"error", "not found"}}, Status::NotFound);
}

QHttpServerResponse badRequest() { return jsonReply({{"error", "bad request"}}, Status::BadRequest); }

// Codes a peer may receive: 1000 and the application range.
bool validCloseCode(int code) { return code == 1000 || code == 1001 || code == 1008 || (code >= 3000 && code <= 4999); }

}  // namespace

// The services are held by reference and must outlive this object; only the token is its own.
ControlApi::ControlApi(AccountService& accounts, SignallingHub& hub, RelayServer& relay, LogReportStore& reports,
                       const ServiceState& state, const AnalyticsIngestion& analytics,
                       const ConnectionShares& connections, QByteArray token)
    : accounts_(accounts),
      hub_(hub),
      relay_(relay),
      reports_(reports),
      state_(state),
      analytics_(analytics),
      connections_(connections),
      token_(std::move(token)) {}

// The checks run from the token to the Host to the content type, and a failure of any of them
// gives the same 403, so the reply does not tell which one failed.
bool ControlApi::authorized(const QHttpServerRequest& request) const {
    const QByteArray expected = "Bearer " + token_;
    const QByteArray presented = headerValue(request, "Authorization").trimmed();
    // The sizes must match before sodium_memcmp runs, because it reads expected.size() bytes from
    // both buffers. Its time does not depend on where the bytes differ. An empty token admits
    // nobody.
    if (token_.isEmpty() || presented.size() != expected.size() ||
        sodium_memcmp(presented.constData(), expected.constData(), static_cast<size_t>(expected.size())) != 0) {
        return false;
    }
    // The match is exact, port included: "localhost" with the right port is refused.
    if (headerValue(request, "Host") != "127.0.0.1:" + QByteArray::number(port_)) return false;
    // Only GET is excused from the JSON type. Parameters are cut off first, so "Application/JSON;
    // charset=utf-8" passes, while "text/plain" or no type at all is refused.
    return request.method() == Method::Get ||
           headerValue(request, "Content-Type").split(';').first().trimmed().toLower() == "application/json";
}

// The returned lambda holds this and a copy of the handler, so the object must outlive the
// server's routes. Its return type is deduced, so the definition has to stand above install(), and
// handlers must return QHttpServerResponse just as the refusal does.
template <typename Handler>
auto ControlApi::checked(Handler handler) {
    return [this, handler](const QHttpServerRequest& request) {
        if (!authorized(request)) return jsonReply({{"error", "forbidden"}}, Status::Forbidden);
        return handler(request);
    };
}

// Nothing but checked() guards a route here, so a new one must be wrapped in it too.
void ControlApi::install(QHttpServer& server) {
    server.route("/control/tokens", Method::Post, checked([this](const QHttpServerRequest& request) {
                     const auto body = jsonBody(request);
                     if (!body) return badRequest();
                     // Stays empty unless the JSON holds a number, so mint can tell "not given"
                     // from 0. A fraction is dropped: 90.7 becomes 90, while the string "90"
                     // counts as not given.
                     std::optional<qint64> lifetime;
                     if (body->value("lifetime").isDouble())
                         lifetime = static_cast<qint64>(body->value("lifetime").toDouble());
                     const auto tokens = accounts_.mint(body->value("email").toString(), lifetime);
                     if (!tokens) return badRequest();
                     return jsonReply({{"token", QString::fromLatin1(tokens->accessToken)},
                                       {"refreshToken", QString::fromLatin1(tokens->refreshToken)},
                                       {"user_id", tokens->userId},
                                       {"session_id", tokens->sessionId}},
                                      Status::Ok);
                 }));
    server.route("/control/tokens/expire", Method::Post, checked([this](const QHttpServerRequest& request) {
                     const auto body = jsonBody(request);
                     // A missing or non-string session_id arrives as an empty string; it is the
                     // account service's answer that decides between 200 and 404.
                     return body ? done(accounts_.expireAccessTokens(body->value("session_id").toString()))
                                 : badRequest();
                 }));
    server.route("/control/sessions/revoke", Method::Post, checked([this](const QHttpServerRequest& request) {
                     const auto body = jsonBody(request);
                     return body ? done(accounts_.revokeSession(body->value("session_id").toString())) : badRequest();
                 }));
    server.route("/control/links", Method::Get, checked([this](const QHttpServerRequest&) {
                     return jsonReply({{"links", hub_.linkStates()}}, Status::Ok);
                 }));
    server.route(
        "/control/links/close", Method::Post, checked([this](const QHttpServerRequest& request) {
            const auto body = jsonBody(request);
            // Without a usable number the code is 1000, a normal close. So {} closes with 1000,
            // 4001 is passed on, and 1006 or 2000 gives 400. The 0 merely fills in for an
            // unreadable body, which is refused anyway.
            const int code = body ? body->value("code").toInt(1000) : 0;
            if (!body || !validCloseCode(code)) return badRequest();
            return done(hub_.closeLink(body->value("device_id").toString(), code, body->value("reason").toString()));
        }));
    server.route("/control/send", Method::Post, checked([this](const QHttpServerRequest& request) {
                     const auto body = jsonBody(request);
                     // An empty text may be sent, but a missing one is refused; toString() would
                     // otherwise turn it into an empty frame.
                     if (!body || !body->value("text").isString()) return badRequest();
                     return done(hub_.sendText(body->value("device_id").toString(), body->value("text").toString()));
                 }));
    server.route("/control/devices/drop", Method::Post, checked([this](const QHttpServerRequest& request) {
                     const auto body = jsonBody(request);
                     return body ? done(hub_.dropDevice(body->value("device_id").toString())) : badRequest();
                 }));
    server.route("/control/devices/configure", Method::Post, checked([this](const QHttpServerRequest& request) {
                     const auto body = jsonBody(request);
                     // The hub gets the whole body, device_id included, and picks out the settings
                     // itself.
                     return body ? done(hub_.configureDevice(body->value("device_id").toString(), *body))
                                 : badRequest();
                 }));
    // A GET has no body to read, so the id comes from the query, percent-decoded: "a%3Ab" looks up
    // "a:b".
    server.route("/control/device", Method::Get, checked([this](const QHttpServerRequest& request) {
                     const auto device =
                         hub_.deviceState(request.query().queryItemValue("device_id", QUrl::FullyDecoded));
                     return device ? jsonReply(*device, Status::Ok) : done(false);
                 }));
    server.route("/control/relay", Method::Get, checked([this](const QHttpServerRequest&) {
                     return jsonReply({{"sessions", relay_.counters()}}, Status::Ok);
                 }));
    server.route("/control/connections", Method::Get, checked([this](const QHttpServerRequest&) {
                     // Counts idle connections even where they may not be closed for room. If a
                     // network holds six, five of them idle, and its protected few are four, this
                     // adds five although only two could go.
                     return jsonReply({{"idle", connections_.idleCount()}}, Status::Ok);
                 }));
    server.route("/control/analytics/requests", Method::Get, checked([this](const QHttpServerRequest&) {
                     return jsonReply(analytics_.requestCounts(), Status::Ok);
                 }));
    server.route("/control/reports", Method::Get, checked([this](const QHttpServerRequest&) {
                     // With no reports the reply still carries an empty array.
                     QJsonArray all;
                     for (const ReportRecord& report : state_.reports()) {
                         all.append(QJsonObject{{"id", report.id},
                                                {"user_id", report.userId},
                                                {"trigger_type", report.triggerType},
                                                {"app_version", report.appVersion},
                                                {"notes", report.notes},
                                                {"stored_name", report.storedName},
                                                {"size", report.size}});
                     }
                     return jsonReply({{"reports", all}}, Status::Ok);
                 }));
    server.route("/control/reports/unavailable", Method::Post, checked([this](const QHttpServerRequest& request) {
                     const auto body = jsonBody(request);
                     if (!body) return badRequest();
                     // Only a JSON true switches reports off; false, a missing field or another
                     // type switches them back on.
                     reports_.setUnavailable(body->value("unavailable").toBool());
                     return done(true);
                 }));
    server.route("/control/reports/limit", Method::Post, checked([this](const QHttpServerRequest& request) {
                     const auto body = jsonBody(request);
                     // The type check keeps a missing or non-numeric field from becoming a limit
                     // of 0.
                     if (!body || !body->value("bytes").isDouble()) return badRequest();
                     reports_.setLimitBytes(body->value("bytes").toInteger());
                     return done(true);
                 }));
}

}  // namespace DevService
