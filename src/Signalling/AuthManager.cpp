/*
 * Holds the signed-in session, an access token in JWT form and a refresh token, and keeps it
 * usable. Tokens come from the store at start, from a sign-in through setTokens, or from the
 * store's arrival callback, and each way ends in isJWTValid. That method reads the expiry from the
 * token and, once it has passed, calls refreshAuthToken, which posts the refresh token and waits
 * in a nested event loop. A good answer goes back through setTokens, so stored and held tokens
 * change together. Because the wait handles other events, the refreshing flag and a comparison of
 * refresh tokens guard against calls that arrive in between.
 */
#include "Signalling/AuthManager.h"

#include <QDateTime>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>

#include "Signalling/ServiceEndpoints.h"
#include "Signalling/TokenStorage.h"
#include "Utils/Logger.h"
#include "Utils/UserDataManager.h"

namespace {

constexpr int kRefreshTimeoutMs = 30000;
constexpr const char* kSimulateOtherErrorKey = "debug_simulate_refresh_other_error";

const char* stateName(TokenConnectionState state) {
    switch (state) {
        case TokenConnectionState::Connected:
            return "Connected";
        case TokenConnectionState::Disconnected:
            return "Disconnected";
        case TokenConnectionState::InvalidToken:
            return "InvalidToken";
    }
    return "Unknown";
}

QString localIso(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(seconds).toString(Qt::ISODate); }

// Clears a flag on every way out of a scope.
class FlagGuard {
public:
    explicit FlagGuard(bool& flag) : flag(flag) { flag = true; }
    ~FlagGuard() { flag = false; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

private:
    bool& flag;
};

}  // namespace

// The order matters: older tokens are moved into the store before it is loaded, and refreshToken
// is set before isJWTValid, which needs it for an expired token. That check may send a refresh and
// wait for it, so construction can take as long as the request does. Signals emitted here reach no
// outside listener, as none can be connected yet.
AuthManager::AuthManager(std::unique_ptr<ITokenStore> tokenStore, Dependencies dependencies, QObject* parent)
    : QObject(parent),
      store(std::move(tokenStore)),
      clock(std::move(dependencies.clock)),
      endpoints(std::move(dependencies.endpoints)) {
    // Queued connections can carry the state only once its type is registered.
    qRegisterMetaType<TokenConnectionState>("TokenConnectionState");
    if (!clock) clock = [] { return QDateTime::currentSecsSinceEpoch(); };
    if (!endpoints) endpoints = &ServiceEndpoints::current;
    store->onArrival([this](const SessionTokens& found) { takeArrivedTokens(found); });
    QSettings settings(QStringLiteral("Ombrel"), QStringLiteral("Quillmere"));
    TokenStorage::moveLegacyTokens(settings, *store);
    const SessionTokens stored = store->load();
    replaceToken(stored.token);
    refreshToken = stored.refreshToken;
    loggedIn = isJWTValid();
}

AuthManager::~AuthManager() = default;

// Returns a copy made under the lock. The mutex covers token alone; refreshToken, loggedIn and
// refreshing are used without it, so the methods that touch those belong on one thread.
QString AuthManager::getAuthToken() const {
    const std::lock_guard lock(tokenMutex);
    return token;
}

void AuthManager::replaceToken(const QString& newToken) {
    const std::lock_guard lock(tokenMutex);
    token = newToken;
}

void AuthManager::setTokens(const QString& newToken, const QString& newRefreshToken) {
    Logger::info(QStringLiteral("AuthManager::setTokens: Setting new tokens. Auth token length: %1, Refresh token "
                                "length: %2")
                     .arg(newToken.size())
                     .arg(newRefreshToken.size()),
                 __FILE__, __LINE__);
    // Equal tokens are skipped only while logged in. After a failed check the same pair goes
    // through again and is judged anew.
    if (newToken == getAuthToken() && newRefreshToken == refreshToken && loggedIn) {
        Logger::info(QStringLiteral("AuthManager::setTokens: Tokens unchanged, skipping update."), __FILE__, __LINE__);
        return;
    }
    replaceToken(newToken);
    refreshToken = newRefreshToken;
    // With an expired token this may refresh, and the refresh calls setTokens again with newer
    // tokens. The lines below therefore read the members and not the parameters, which may be
    // outdated by now.
    loggedIn = isJWTValid();
    storeTokens();
    emit tokenChanged(getAuthToken());
    emit loginStatusChanged(loggedIn);
}

// Takes over a session that the store delivers on its own. It is not saved again, since it has
// just come from there.
void AuthManager::takeArrivedTokens(const SessionTokens& found) {
    replaceToken(found.token);
    refreshToken = found.refreshToken;
    loggedIn = isJWTValid();
    emit tokenChanged(getAuthToken());
    emit loginStatusChanged(loggedIn);
}

// A failed save is only logged, and the session goes on in memory.
void AuthManager::storeTokens() {
    if (!store->save({getAuthToken(), refreshToken}))
        Logger::error(QStringLiteral("AuthManager::setTokens: The session could not be stored in %1; it lasts for this "
                                     "run only")
                          .arg(store->describe()),
                      __FILE__, __LINE__);
}

// Emptying refreshToken also makes a refresh that is still waiting drop its answer, so a late
// reply cannot sign the user in again.
void AuthManager::clearTokens() {
    Logger::info(QStringLiteral("AuthManager::clearTokens: Clearing authentication tokens"), __FILE__, __LINE__);
    replaceToken({});
    refreshToken.clear();
    loggedIn = false;
    store->clear();
    emit tokenChanged(QString());
    emit loginStatusChanged(false);
}

// Reads the claims from the middle part of header.payload.signature. Two parts are enough, because
// the signature is not read here. The caller's name goes only into the log lines, and an empty
// result covers a missing token as well as a malformed one.
std::optional<QJsonObject> AuthManager::decodeTokenPayload(const QString& caller) const {
    const QString prefix = QStringLiteral("AuthManager::%1").arg(caller);
    const QString current = getAuthToken();
    if (current.isEmpty()) {
        // Signed out: every first start and every start after a sign-out.
        Logger::debug(prefix + QStringLiteral(": No auth token available"), __FILE__, __LINE__);
        return std::nullopt;
    }
    const QStringList parts = current.split('.', Qt::KeepEmptyParts);
    if (parts.size() < 2) {
        Logger::warning(prefix + QStringLiteral(": Token does not have enough parts"), __FILE__, __LINE__);
        return std::nullopt;
    }
    // JWTs use the URL form of base64 without padding, so the standard alphabet and the padding
    // are put back: 10 characters get two '=' to make 12. fromBase64 skips characters it does not
    // know, so without the swap '-' and '_' would be lost and the bytes after them garbled. What
    // still does not decode fails as JSON below.
    QByteArray payload = parts.at(1).toLatin1();
    payload.replace('-', '+').replace('_', '/');
    while (payload.size() % 4 != 0) payload.append('=');
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromBase64(payload));
    if (!document.isObject()) {
        Logger::warning(prefix + QStringLiteral(": Failed to parse JWT payload JSON"), __FILE__, __LINE__);
        return std::nullopt;
    }
    return document.object();
}

// The order of claims is the order of preference. One that is missing, empty or not a string is
// passed over, so an empty "email" gives way to a filled "user_email".
QString AuthManager::firstClaim(const QString& caller, const QStringList& claims) const {
    const auto payload = decodeTokenPayload(caller);
    if (!payload) return {};
    for (const QString& claim : claims) {
        const QString value = payload->value(claim).toString();
        if (!value.isEmpty()) return value;
    }
    return {};
}

QString AuthManager::getUserId() const {
    const auto payload = decodeTokenPayload(QStringLiteral("getUserId"));
    if (!payload) return {};
    if (!payload->contains(QStringLiteral("sub"))) {
        Logger::warning(QStringLiteral("AuthManager::getUserId: JWT payload does not contain 'sub' field"), __FILE__,
                        __LINE__);
        return {};
    }
    // A "sub" that is a number also reads as an empty string and is turned down below.
    const QString userId = payload->value(QStringLiteral("sub")).toString();
    if (userId.isEmpty()) {
        Logger::warning(QStringLiteral("AuthManager::getUserId: JWT 'sub' field is empty"), __FILE__, __LINE__);
        return {};
    }
    // The id names the user's data folder: a crafted "sub" such as "../x" must never reach a path.
    if (!UserDataManager::isSafePathComponent(userId)) {
        Logger::error(QStringLiteral("AuthManager::getUserId: JWT 'sub' field is not a safe user id"), __FILE__,
                      __LINE__);
        return {};
    }
    return userId;
}

QString AuthManager::getUserEmail() const {
    const QString email =
        firstClaim(QStringLiteral("getUserEmail"),
                   {QStringLiteral("email"), QStringLiteral("user_email"), QStringLiteral("preferred_email")});
    if (email.isEmpty())
        Logger::debug(QStringLiteral("AuthManager::getUserEmail: No email claim found in JWT"), __FILE__, __LINE__);
    return email;
}

QString AuthManager::getUserDisplayName() const {
    const QString name =
        firstClaim(QStringLiteral("getUserDisplayName"), {QStringLiteral("preferred_username"), QStringLiteral("name"),
                                                          QStringLiteral("username"), QStringLiteral("given_name")});
    if (name.isEmpty())
        Logger::debug(QStringLiteral("AuthManager::getUserDisplayName: No display name claim found in JWT"), __FILE__,
                      __LINE__);
    return name;
}

// True means that the session is still held, not that the token is unexpired: a refresh that
// failed for a passing reason also gives true, with the state set to Disconnected. False means
// that there is no readable token or expiry, or that the session cannot be renewed. The call may
// send a request and handle other events while it waits, so callers must expect members to have
// changed when it returns.
bool AuthManager::isJWTValid() {
    const auto payload = decodeTokenPayload(QStringLiteral("isJWTValid"));
    if (!payload) return false;
    if (!payload->contains(QStringLiteral("exp"))) {
        Logger::warning(QStringLiteral("AuthManager::isJWTValid: JWT payload does not contain 'exp' field"), __FILE__,
                        __LINE__);
        return false;
    }
    // An "exp" that is not a whole number reads as 0 and so counts as expired.
    const qint64 expires = payload->value(QStringLiteral("exp")).toInteger();
    const qint64 now = clock();
    // The token is already expired in the very second that "exp" names.
    if (now < expires) {
        Logger::debug(
            QStringLiteral("AuthManager::isJWTValid: JWT is valid, expires at %1, now is %2").arg(expires).arg(now),
            __FILE__, __LINE__);
        setConnectionState(TokenConnectionState::Connected);
        return true;
    }
    Logger::info(QStringLiteral("AuthManager::isJWTValid: JWT expired at %1 (%2), now is %3 (%4)")
                     .arg(expires)
                     .arg(localIso(expires))
                     .arg(now)
                     .arg(localIso(now)),
                 __FILE__, __LINE__);
    // Nothing is left to renew the session with, so this ends the same way as a rejection by the
    // server.
    if (refreshToken.isEmpty()) {
        Logger::warning(QStringLiteral("AuthManager::isJWTValid: No refreshToken available to refresh JWT"), __FILE__,
                        __LINE__);
        setConnectionState(TokenConnectionState::InvalidToken);
        emit tokenExpired();
        return false;
    }
    // Reached from events handled during the wait, and from setTokens when the refresh stores its
    // answer. Without this, an answer whose token is already expired would start the next refresh
    // from inside the current one. True leaves the verdict to the outer call.
    if (refreshing) {
        Logger::info(QStringLiteral("AuthManager::isJWTValid: Refresh already in progress (re-entrant call)  --  "
                                    "skipping duplicate"),
                     __FILE__, __LINE__);
        return true;
    }
    Logger::info(QStringLiteral("AuthManager::isJWTValid: Attempting to refresh token using refreshToken"), __FILE__,
                 __LINE__);
    const int result = refreshAuthToken();
    if (result == Success) {
        Logger::info(QStringLiteral("AuthManager::isJWTValid: Token successfully refreshed"), __FILE__, __LINE__);
        setConnectionState(TokenConnectionState::Connected);
        return true;
    }
    // A sign-in during the wait makes the refresh report OtherError although the token now held is
    // good. The token is therefore read again before the failure is believed.
    if (const auto recheck = decodeTokenPayload(QStringLiteral("isJWTValid-recheck"))) {
        const qint64 recheckExpires = recheck->value(QStringLiteral("exp")).toInteger();
        if (clock() < recheckExpires) {
            Logger::info(QStringLiteral("AuthManager::isJWTValid: JWT is now valid after failed refresh (concurrent "
                                        "refresh succeeded)  --  expires at %1")
                             .arg(recheckExpires),
                         __FILE__, __LINE__);
            setConnectionState(TokenConnectionState::Connected);
            return true;
        }
    }
    // The server has not turned the session down, so the user stays signed in and a later check
    // can try again.
    if (result == NetworkError || result == OtherError) {
        Logger::warning(
            result == NetworkError
                ? QStringLiteral("AuthManager::isJWTValid: Network error while refreshing token - will retry")
                : QStringLiteral("AuthManager::isJWTValid: Transient error while refreshing token - will retry"),
            __FILE__, __LINE__);
        setConnectionState(TokenConnectionState::Disconnected);
        return true;
    }
    Logger::warning(QStringLiteral("AuthManager::isJWTValid: Refresh token explicitly rejected by server"), __FILE__,
                    __LINE__);
    // The tokens stay in memory and in the store here; listeners of tokenExpired learn of the end
    // with the state already changed.
    setConnectionState(TokenConnectionState::InvalidToken);
    emit tokenExpired();
    return false;
}

// Emits only on a real change, so repeated checks of a good token stay quiet. The member is set
// before the signal, so a slot that asks for the state sees the new one.
void AuthManager::setConnectionState(TokenConnectionState state) {
    if (state == connectionState) return;
    connectionState = state;
    Logger::info(QStringLiteral("AuthManager: Connection state changed to %1").arg(QLatin1String(stateName(state))),
                 __FILE__, __LINE__);
    emit connectionStateChanged(state);
}

// Changes the state alone; the tokens and loggedIn stay as they are and tokenExpired is not
// emitted.
void AuthManager::markTokenInvalid() {
    Logger::info(QStringLiteral("AuthManager: Server reported invalid token, updating connection state"), __FILE__,
                 __LINE__);
    setConnectionState(TokenConnectionState::InvalidToken);
}

// Sends one refresh and returns Success, Rejected, NetworkError or OtherError. Only Rejected says
// that the refresh token is no good; isJWTValid treats the other two failures as passing. It
// returns after the answer has come, having handled other events in between.
int AuthManager::refreshAuthToken() {
    // A second call during the wait gets a passing error, so its caller does not take the session
    // for ended.
    if (refreshing) {
        Logger::info(QStringLiteral("AuthManager::refreshAuthToken: Refresh already in progress (re-entrant call)  --  "
                                    "skipping duplicate"),
                     __FILE__, __LINE__);
        return NetworkError;
    }
    // From here on, each return clears refreshing.
    const FlagGuard guard(refreshing);
    Logger::info(QStringLiteral("AuthManager::refreshAuthToken: Attempting to refresh auth token"), __FILE__, __LINE__);

    QSettings backendStore(QStringLiteral("Quillmere"), QStringLiteral("QuillmereApp"));
    // A stored value of 2 makes this refresh and the next one fail with OtherError, leaving 1 and
    // then 0; after that requests go out again.
    const int simulated = backendStore.value(QLatin1String(kSimulateOtherErrorKey), 0).toInt();
    if (simulated >= 1) {
        backendStore.setValue(QLatin1String(kSimulateOtherErrorKey), simulated - 1);
        Logger::warning(QStringLiteral("AuthManager::refreshAuthToken: DEBUG  --  simulating OtherError (%1 remaining)")
                            .arg(simulated - 1),
                        __FILE__, __LINE__);
        return OtherError;
    }
    if (refreshToken.isEmpty()) {
        Logger::warning(QStringLiteral("AuthManager::refreshAuthToken: No refresh token available"), __FILE__,
                        __LINE__);
        return Rejected;
    }
    const auto service = endpoints();
    // Without a known service address nothing can be asked, which says nothing about the token, so
    // the failure counts as passing.
    if (!service) return OtherError;
    const QUrl url = service->httpUrl(QStringLiteral("/auth/refresh"));
    Logger::debug(QStringLiteral("AuthManager::refreshAuthToken: Using refresh URL: ") + url.toString(), __FILE__,
                  __LINE__);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Qt aborts a transfer that stands still for 30 s, and that finishes the reply and ends the
    // loop below. Without it a silent server would hold the caller.
    request.setTransferTimeout(kRefreshTimeoutMs);
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("refresh_token"), refreshToken}}).toJson();
    Logger::debug(QStringLiteral("AuthManager::refreshAuthToken: Sending refresh request with refresh_token length: %1")
                      .arg(refreshToken.size()),
                  __FILE__, __LINE__);
    // Remembers which session the request speaks for, to be compared after the wait.
    const QString sentRefreshToken = refreshToken;
    QNetworkReply* reply = networkManager.post(request, body);
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that is finished already will not emit the signal again, and the loop would then
    // have nothing to end it.
    if (!reply->isFinished()) loop.exec();
    // Everything needed is copied out before deleteLater, as the reply belongs to this method and
    // is not used after it.
    const QByteArray answer = reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const QString errorText = reply->errorString();
    reply->deleteLater();

    // The wait takes clicks: a sign-out or a new sign-in may have come first. The answer, good or bad, is about a
    // session no longer held.
    if (refreshToken != sentRefreshToken) {
        Logger::info(QStringLiteral("AuthManager::refreshAuthToken: The session changed while the refresh waited; its "
                                    "answer is dropped"),
                     __FILE__, __LINE__);
        return OtherError;
    }

    // Qt also reports HTTP statuses of 400 and above as errors, so a refusal by the server is
    // sorted here and not in readRefreshAnswer.
    if (error != QNetworkReply::NoError) {
        Logger::error(QStringLiteral("AuthManager::refreshAuthToken: Network error code: %1, error string: %2")
                          .arg(static_cast<int>(error))
                          .arg(errorText),
                      __FILE__, __LINE__);
        return classifyReplyError(static_cast<int>(error), answer);
    }
    // The answer carries the new tokens: only its status and size reach the log.
    Logger::debug(QStringLiteral("AuthManager::refreshAuthToken: Received response: HTTP %1, %2 bytes")
                      .arg(status)
                      .arg(answer.size()),
                  __FILE__, __LINE__);
    return readRefreshAnswer(answer);
}

// Decides whether a failed request ends the session. Failures on the way to the server give
// NetworkError, 403 and 405 give Rejected, and a 401 depends on the body. Any new case returning
// Rejected signs users out, so it must be certain that the server itself refused the token.
int AuthManager::classifyReplyError(int networkError, const QByteArray& body) const {
    switch (networkError) {
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TimeoutError:
        case QNetworkReply::OperationCanceledError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
        case QNetworkReply::ProxyAuthenticationRequiredError:
        case QNetworkReply::ProtocolFailure:
            return NetworkError;
        case QNetworkReply::ContentAccessDenied:
        case QNetworkReply::ContentOperationNotPermittedError:
            return Rejected;
        case QNetworkReply::ContentNotFoundError:
            Logger::warning(
                QStringLiteral("AuthManager::refreshAuthToken: HTTP 404 - likely server deploy, treating as "
                               "transient"),
                __FILE__, __LINE__);
            return OtherError;
        case QNetworkReply::AuthenticationRequiredError:
            // Only a JSON object is taken as the service's own word. An HTML login page with the
            // same status leaves the session alone.
            if (QJsonDocument::fromJson(body).isObject()) {
                Logger::warning(QStringLiteral("AuthManager::refreshAuthToken: HTTP 401 with JSON body - refresh token "
                                               "expired or revoked"),
                                __FILE__, __LINE__);
                return Rejected;
            }
            Logger::warning(
                QStringLiteral("AuthManager::refreshAuthToken: HTTP 401 with non-JSON body - likely captive "
                               "portal or proxy, treating as network error"),
                __FILE__, __LINE__);
            return NetworkError;
        // Covers server errors such as 500, as well as 400, so neither ends the session.
        default:
            return OtherError;
    }
}

// Handles a reply that arrived without a transport or HTTP error. The held tokens are replaced
// only when the answer is complete, so each failure leaves the old pair in place.
int AuthManager::readRefreshAnswer(const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject()) {
        Logger::warning(QStringLiteral("AuthManager::refreshAuthToken: Response is not a valid JSON object"), __FILE__,
                        __LINE__);
        return OtherError;
    }
    const QJsonObject object = document.object();
    // An "error" field wins even if tokens come with it. "Token Expired" matches without regard to
    // case and gives Rejected, while "database busy" gives OtherError and keeps the session.
    if (object.contains(QStringLiteral("error"))) {
        const QString error = object.value(QStringLiteral("error")).toString();
        Logger::error(QStringLiteral("AuthManager::refreshAuthToken: Server returned error: ") + error, __FILE__,
                      __LINE__);
        for (const char* word : {"invalid", "expired", "not found"})
            if (error.contains(QLatin1String(word), Qt::CaseInsensitive)) return Rejected;
        return OtherError;
    }
    // The answer spells the field refreshToken, while the request sends refresh_token.
    const QString newToken = object.value(QStringLiteral("token")).toString();
    const QString newRefreshToken = object.value(QStringLiteral("refreshToken")).toString();
    // Both are required: setTokens replaces the pair as a whole, and an empty refresh token would
    // leave the session with no way to renew.
    if (newToken.isEmpty() || newRefreshToken.isEmpty()) {
        Logger::warning(QStringLiteral("AuthManager::refreshAuthToken: Missing token or refreshToken in response"),
                        __FILE__, __LINE__);
        return OtherError;
    }
    // Runs while refreshing is still set, so the check inside setTokens cannot send another
    // request.
    setTokens(newToken, newRefreshToken);
    Logger::info(QStringLiteral("AuthManager::refreshAuthToken: Token refresh successful"), __FILE__, __LINE__);
    return Success;
}
