/*
 * Answers the browser and the program over HTTP and decides from a request's head how large a body
 * may follow. install() binds the paths to the handlers; bodyAllowance() is a separate gate that,
 * for a log report, also returns the object that takes the body. A sign-in runs from the form
 * through an asynchronous password check to signInAnswer(), which puts the tokens in a link for
 * the program and a session cookie in the browser. That cookie, which a one-time code can also
 * bring, opens the account page until sign-out ends it.
 */
#include "HttpFrontend.h"

#include <QDateTime>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include "AddressKeys.h"
#include "HelpPages.h"
#include "HttpReplies.h"
#include "LogReportUpload.h"
#include "SignallingLink.h"

namespace DevService {
namespace {

using Status = QHttpServerResponse::StatusCode;

// The program accepts its sign-in callback only here, whatever a form says.
const QString kCallbackTarget = QStringLiteral("quillmere://auth");
const QByteArray kBrowserCookie = QByteArrayLiteral("quillmere_session");
constexpr qsizetype kMaxStateLength = 512;
constexpr qsizetype kMaxRedirectLength = 512;
// Multipart boundaries and part headers count in a request's length but not in the report's own
// limit; this is the room for them.
constexpr qint64 kMultipartOverheadBytes = 64 * 1024;

QUrlQuery formFields(const QByteArray& body) {
    QByteArray text = body;
    // Forms send a space as "+", which QUrlQuery does not decode. Replacing it must come before
    // percent-decoding, so that a typed plus survives: "a+b%2Bc" is read as "a b+c".
    text.replace('+', ' ');
    return QUrlQuery(QString::fromUtf8(text));
}

QString field(const QUrlQuery& query, const QString& name) { return query.queryItemValue(name, QUrl::FullyDecoded); }

// An empty state passes, and signInAnswer() then leaves it out of the link. A state of 512
// characters passes, one of 513 does not.
bool validState(const QString& state) {
    if (state.size() > kMaxStateLength) return false;
    for (const QChar c : state) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    }
    return true;
}

// A relative path on this service: one leading "/", no scheme, no host, no backslash.
bool validRedirect(const QString& redirect) {
    // Browsers read "//host" as another host and treat a backslash like a slash, so "/\host" would
    // leave this service too.
    if (redirect.isEmpty() || redirect.size() > kMaxRedirectLength || !redirect.startsWith('/') ||
        redirect.startsWith(QLatin1String("//")) || redirect.contains('\\')) {
        return false;
    }
    for (const QChar c : redirect) {
        // The path ends up in a Location header, where a line break would start a new header;
        // spaces are refused as well.
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f) return false;
    }
    return true;
}

// A browser says where a form came from: Sec-Fetch-Site, or at least Origin, which must then name
// the host the request went to. Clients that send neither are not browsers a page could drive.
bool sameOriginPost(const QHttpServerRequest& request) {
    const QByteArray site = headerValue(request, "Sec-Fetch-Site").trimmed().toLower();
    // "none" means the person opened the request directly, not from a page. "same-site" is
    // refused, so a page on a sibling subdomain does not pass.
    if (!site.isEmpty() && site != "same-origin" && site != "none") return false;
    const QByteArray origin = headerValue(request, "Origin").trimmed();
    if (origin.isEmpty()) return true;
    const QUrl url(QString::fromLatin1(origin));
    // An Origin of "null" parses as a path without a host and is refused here. The comparison
    // below includes the port: an origin on host lab with port 8443 needs the Host "lab:8443", not
    // "lab".
    if (!url.isValid() || url.host().isEmpty()) return false;
    return url.authority(QUrl::FullyEncoded)
               .compare(QString::fromLatin1(headerValue(request, "Host").trimmed()), Qt::CaseInsensitive) == 0;
}

// Refused at the head, whatever the body.
BodyAllowance refusal(int status, const QByteArray& reason) { return {-1, status, reason}; }

QByteArray sessionCookie(const QByteArray& value, bool clear) {
    QByteArray cookie = kBrowserCookie + '=' + value + "; Path=/; HttpOnly; Secure; SameSite=Lax";
    // Max-Age=0 makes the browser drop the cookie. It must keep the name and path it was set with,
    // or the browser would treat it as a different cookie; hence one function for both cases.
    if (clear) cookie += "; Max-Age=0";
    return cookie;
}

}  // namespace

// The four arguments are kept as references, so they must outlive this object.
HttpFrontend::HttpFrontend(AccountService& accounts, ServiceState& state, LogReportStore& reports,
                           const ServiceSettings& settings)
    : accounts_(accounts),
      state_(state),
      reports_(reports),
      settings_(settings),
      uploadBytes_(settings.uploadsInFlightBytes, settings.reportLimitBytes + kMultipartOverheadBytes) {}

BodyAllowance HttpFrontend::bodyAllowance(const RequestHead& head) {
    if (head.path != "/api/log-report" || head.method != "POST") return {kMaxBodyBytes, 413};
    // The token comes from the "auth_token" cookie here, while oneTimeLink() reads a bearer token.
    const auto identity = accounts_.verifyAccess(cookieFromHeader(head.header("Cookie"), "auth_token"));
    if (!identity) return refusal(401, "authentication required");
    // With a limit of 10 MiB and 3 MiB of room left, the body may have 3 MiB and 64 KiB.
    const qint64 maxBytes =
        std::min(reports_.limitBytes(), reports_.roomLeft(identity->userId)) + kMultipartOverheadBytes;
    // A declared length that is too large is refused before a slot or bytes are taken. If the
    // bytes are refused further down, the slot already taken goes out of scope with that return.
    if (head.contentLength > maxBytes) return {maxBytes, 413};
    auto slot = uploads_.take(identity->userId, head.caller);
    if (!slot) return refusal(429, "too many uploads at once");
    std::shared_ptr<BodyBudget::Hold> bytes = uploadBytes_.take(head.caller, std::max<qint64>(head.contentLength, 0));
    if (!bytes) return refusal(503, "too many reports arriving at once; try again later");
    // The weak pointer keeps this callback from holding the reserved bytes after the allowance has
    // let go of them; a call after that does nothing.
    const auto arrived = [hold = std::weak_ptr(bytes)] {
        if (const auto held = hold.lock()) held->arrived();
    };
    // The slot and the byte hold travel as one shared pair, so both stay held until the last copy
    // of the allowance's pointer goes, not just until this function returns.
    return {
        maxBytes,
        413,
        "request too large",
        std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(std::move(slot), std::move(bytes)),
        std::make_shared<LogReportUpload>(reports_, identity->userId, networkAndSite(head.caller),
                                          head.header("Content-Type")),
        uploadBytes_.laggards(),
        arrived};
}

// The handlers capture this object, so it must exist for as long as the server may call them.
void HttpFrontend::install(QHttpServer& server) {
    using Method = QHttpServerRequest::Method;
    // The caller's address as plain text and a newline: the program's public address echo for the lab.
    server.route("/echo", Method::Get, [](const QHttpServerRequest& request) {
        return QHttpServerResponse("text/plain", (plainAddress(request.remoteAddress()) + "\n").toUtf8());
    });
    server.route("/login-form", Method::Get, [this](const QHttpServerRequest& request) { return loginForm(request); });
    // This route takes the responder instead of returning a response, because the answer is ready
    // only after the handler has returned.
    server.route("/login-form", Method::Post,
                 [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                     submitLoginForm(request, std::move(responder));
                 });
    server.route("/logout", Method::Get, [this](const QHttpServerRequest&) { return logoutForm(); });
    server.route("/logout", Method::Post, [this](const QHttpServerRequest& request) { return logout(request); });
    server.route("/auth/refresh", Method::Post, [this](const QHttpServerRequest& request) { return refresh(request); });
    server.route("/auth/one-time-link", Method::Post,
                 [this](const QHttpServerRequest& request) { return oneTimeLink(request); });
    server.route("/account", Method::Get, [this](const QHttpServerRequest& request) { return account(request); });
    installHelpPages(server);
    // An upgrade becomes a QWebSocket for the hub only when a route takes it and writes nothing.
    server.route("/ws", [](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
        if (headerValue(request, "Upgrade").compare("websocket", Qt::CaseInsensitive) != 0) {
            responder.write(QHttpServerResponder::StatusCode::BadRequest);
        }
    });
}

// The callback target and state travel as hidden fields, so the POST brings both back. After a
// failed attempt the new form carries the same state, and the person can try again without a fresh
// start from the program.
QString HttpFrontend::formHtml(const QString& state, const QString& message) const {
    QString html;
    if (!message.isEmpty()) html += QStringLiteral("<p class=\"error\" role=\"alert\">%1</p>").arg(htmlEscape(message));
    html += QStringLiteral(
                "<form method=\"post\" action=\"/login-form\">"
                "<input type=\"hidden\" name=\"callback_url\" value=\"%1\">"
                "<input type=\"hidden\" name=\"state\" value=\"%2\">"
                "<label for=\"email\">E-mail address</label>"
                "<input id=\"email\" type=\"email\" name=\"email\" autocomplete=\"email\" required>"
                "<label for=\"password\">Password</label>"
                "<input id=\"password\" type=\"password\" name=\"password\" autocomplete=\"current-password\" "
                "minlength=\"%3\" aria-describedby=\"password-rules\" required>"
                "<p class=\"hint\" id=\"password-rules\">New to Quillmere? Signing in with a new e-mail address "
                "creates your account. Choose a password of at least %3 characters.</p>"
                "<button type=\"submit\">Sign in or create account</button></form>")
                .arg(htmlEscape(kCallbackTarget), htmlEscape(state))
                .arg(AccountService::kMinPasswordLength);
    return html;
}

QHttpServerResponse HttpFrontend::loginForm(const QHttpServerRequest& request) const {
    const QUrlQuery query = request.query();
    if (field(query, "callback_url") != kCallbackTarget) {
        return htmlReply("Sign in", "<p>This sign-in target is not allowed.</p>", Status::BadRequest);
    }
    const QString state = field(query, "state");
    if (!validState(state)) return htmlReply("Sign in", "<p>The sign-in request is not valid.</p>", Status::BadRequest);
    return htmlReply("Sign in to Quillmere", formHtml(state, {}), Status::Ok);
}

void HttpFrontend::submitLoginForm(const QHttpServerRequest& request, QHttpServerResponder&& responder) {
    const QUrlQuery form = formFields(request.body());
    // The form's fields come from the client like any others, so both checks of loginForm() are
    // repeated here.
    if (field(form, "callback_url") != kCallbackTarget) {
        return htmlReply("Sign in", "<p>This sign-in target is not allowed.</p>", Status::BadRequest)
            .write(std::move(responder));
    }
    const QString state = field(form, "state");
    if (!validState(state)) {
        return htmlReply("Sign in", "<p>The sign-in request is not valid.</p>", Status::BadRequest)
            .write(std::move(responder));
    }
    // The answer comes after the password check on a worker; the caller may be gone by then.
    const QPointer<QTcpSocket> socket(responder.socket());
    // A responder can be moved but not copied, so a shared pointer lets a copyable callback carry
    // it. The socket has to be read from the responder before this move.
    const auto pending = std::make_shared<QHttpServerResponder>(std::move(responder));
    accounts_.signIn(field(form, "email"), field(form, "password"), request.remoteAddress(),
                     [this, state, socket, pending](const SignInResult& result) {
                         if (socket && socket->state() == QAbstractSocket::ConnectedState) {
                             signInAnswer(state, result).write(std::move(*pending));
                         }
                     });
}

QHttpServerResponse HttpFrontend::signInAnswer(const QString& state, const SignInResult& result) {
    using Outcome = SignInResult::Outcome;
    switch (result.outcome) {
        case Outcome::SignedIn:
            break;
        case Outcome::PasswordTooShort:
            return htmlReply("Sign in to Quillmere",
                             formHtml(state, QStringLiteral("Choose a password of at least %1 characters.")
                                                 .arg(AccountService::kMinPasswordLength)),
                             Status::BadRequest);
        case Outcome::TooManyAttempts:
            return htmlReply("Sign in to Quillmere",
                             formHtml(state, "Too many sign-in attempts. Please wait a minute and try again."),
                             Status::TooManyRequests);
        case Outcome::Busy:
            return htmlReply("Sign in to Quillmere", formHtml(state, "The service is busy. Please try again."),
                             Status::ServiceUnavailable);
        case Outcome::WrongCredentials:
            return htmlReply("Sign in to Quillmere", formHtml(state, "The e-mail address or password is not right."),
                             Status::Unauthorized);
    }
    // Only SignedIn leaves the switch without returning, so that outcome must come with tokens:
    // the optional is read here without a check.
    const IssuedTokens& tokens = *result.tokens;
    QUrlQuery callback;
    callback.addQueryItem("token", QString::fromLatin1(tokens.accessToken));
    callback.addQueryItem("refreshToken", QString::fromLatin1(tokens.refreshToken));
    QString target = kCallbackTarget + "?" + callback.toString(QUrl::FullyEncoded);
    // The state is encoded by itself so that it cannot add parameters: "a b&c" becomes
    // "&state=a%20b%26c".
    if (!state.isEmpty()) target += "&state=" + QString::fromLatin1(QUrl::toPercentEncoding(state));

    // The tab hands the link to the browser, which passes it to the program. The browser may ask first, and the
    // person may say no: so the page says what is still to do, never that the sign-in is done, and carries the
    // same link to try again.
    QHttpServerResponse response =
        htmlReply("Open Quillmere to finish signing in",
                  QStringLiteral("<p>One step is left: open Quillmere, so that it takes this sign-in. If the "
                                 "browser asks whether to open Quillmere, allow it.</p>"
                                 "<a class=\"button\" href=\"%1\">Open Quillmere</a>"
                                 "<p class=\"hint\">Nothing happened, or the question was cancelled? Press Open "
                                 "Quillmere. Once Quillmere has opened, you can close this tab.</p>")
                      .arg(htmlEscape(target)),
                  Status::Ok);
    // A zero delay opens the link at once and needs no script. The header takes the link as it is,
    // whereas the href above needs it HTML-escaped.
    response.addHeader("Refresh", "0; url=" + target.toUtf8());
    response.addHeader("Set-Cookie",
                       sessionCookie(accounts_.startBrowserSession(tokens.userId, tokens.sessionId), false));
    return response;
}

// The program opens this page after signing out; leaving the browser session takes the button, so
// that a link or a frame of another site cannot sign anyone out.
QHttpServerResponse HttpFrontend::logoutForm() const {
    return htmlReply("Sign out",
                     "<p>Quillmere has signed out. Sign this browser out too?</p>"
                     "<form method=\"post\" action=\"/logout\"><button type=\"submit\">Sign out</button></form>",
                     Status::Ok);
}

QHttpServerResponse HttpFrontend::logout(const QHttpServerRequest& request) {
    if (!sameOriginPost(request)) {
        return htmlReply("Sign out", "<p>Sign out from the Quillmere page itself.</p>", Status::Forbidden);
    }
    // The session is ended in the service and its cookie dropped in the browser; clearing the
    // cookie alone would leave the session itself running.
    accounts_.endBrowserSession(cookieValue(request, kBrowserCookie));
    QHttpServerResponse response = htmlReply("Signed out", "<p>You are signed out.</p>", Status::Ok);
    response.addHeader("Set-Cookie", sessionCookie({}, true));
    return response;
}

QHttpServerResponse HttpFrontend::refresh(const QHttpServerRequest& request) {
    const auto body = jsonBody(request);
    // A missing, empty or non-string token is a malformed request and gets 400; a well-formed one
    // that the account service turns down gets 401.
    if (!body || !body->value("refresh_token").isString() || body->value("refresh_token").toString().isEmpty()) {
        return jsonReply({{"error", "bad request"}}, Status::BadRequest);
    }
    const auto tokens = accounts_.refresh(body->value("refresh_token").toString().toUtf8());
    if (!tokens) return jsonReply({{"error", "invalid refresh token"}}, Status::Unauthorized);
    return jsonReply({{"token", QString::fromLatin1(tokens->accessToken)},
                      {"refreshToken", QString::fromLatin1(tokens->refreshToken)}},
                     Status::Ok);
}

QHttpServerResponse HttpFrontend::oneTimeLink(const QHttpServerRequest& request) {
    const auto identity = accounts_.verifyAccess(bearerToken(request));
    if (!identity) return jsonReply({{"error", "authentication required"}}, Status::Unauthorized);
    const auto body = jsonBody(request);
    // A missing body, a missing field and a value that is not a string all become an empty path,
    // which validRedirect() refuses.
    const QString redirect = body ? body->value("redirect").toString() : QString();
    if (!validRedirect(redirect)) return jsonReply({{"error", "redirect must be a relative path"}}, Status::BadRequest);
    const auto code = accounts_.createOneTimeCode(identity->userId, redirect);
    if (!code) return jsonReply({{"error", "too many account links; try again in a minute"}}, Status::TooManyRequests);
    // These 120 seconds only fill the reply. createOneTimeCode() gets no lifetime from here, so a
    // change to the code's lifetime must be made in both places.
    const QDateTime expires = QDateTime::currentDateTimeUtc().addSecs(120);
    return jsonReply(
        {{"url", settings_.publicBaseUrl + "/account?code=" + *code}, {"expiresAt", expires.toString(Qt::ISODate)}},
        Status::Ok);
}

QHttpServerResponse HttpFrontend::account(const QHttpServerRequest& request) {
    const QString code = field(request.query(), "code");
    if (!code.isEmpty()) {
        // A code is taken before any existing browser session is looked at, and consuming it is
        // what makes a second visit with the same link fail.
        const auto consumed = accounts_.consumeOneTimeCode(code);
        if (!consumed) {
            return htmlReply("Account", "<p>This link has expired or was already used.</p>", Status::BadRequest);
        }
        QHttpServerResponse response = htmlReply("Account", "<p>Signed in.</p>", Status::Found);
        // The path was checked by validRedirect() when the link was made, so it is used as stored.
        // The redirect also takes the browser off the address that holds the code.
        response.addHeader("Location", consumed->redirect.toUtf8());
        // No program sign-in stands behind this browser session, so its session id is empty,
        // unlike the one started in signInAnswer().
        response.addHeader("Set-Cookie", sessionCookie(accounts_.startBrowserSession(consumed->userId, {}), false));
        return response;
    }
    const QString userId = accounts_.browserSessionUser(cookieValue(request, kBrowserCookie));
    const User* user = state_.userById(userId);
    // A browser without a session and a session whose user is no longer in the state both end
    // here.
    if (!user) return htmlReply("Account", "<p>Please sign in from the Quillmere program.</p>", Status::Unauthorized);
    QString list;
    for (const Device* device : state_.devicesOfUser(userId)) {
        // One arg() call with both values fills the markers in a single pass, so a device named
        // "%2" keeps its name; chained calls would put the mode there.
        list += QStringLiteral("<li>%1 (%2)</li>").arg(htmlEscape(device->name), htmlEscape(device->mode));
    }
    return htmlReply("Account",
                     QStringLiteral("<p>%1</p><h2>Devices</h2><ul>%2</ul>").arg(htmlEscape(user->email), list),
                     Status::Ok);
}

}  // namespace DevService
