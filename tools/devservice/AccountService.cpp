/*
 * Signs users in with a password and hands out, renews, checks and withdraws the secrets that
 * follow from it. A sign-in passes the throttle, then the hasher's worker, and its callback starts
 * a session in state_. Access tokens are signed claims, but verifyAccess also compares them with
 * the stored session, so a change there ends them before their expiry. Refresh tokens, one-time
 * codes and cookies are kept only as SHA-256 hashes, and every lookup hashes the presented value
 * the same way.
 */
#include "AccountService.h"

#include <sodium.h>

#include <QDateTime>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>

#include "AddressKeys.h"

namespace DevService {
namespace {

constexpr int kRefreshTokenBytes = 32;
constexpr int kCookieBytes = 32;
constexpr int kOneTimeCodeBytes = 16;  // 32 hexadecimal digits
constexpr qint64 kOneTimeCodeSeconds = 120;
// In milliseconds, like the clock value passed to admit; now() and the stored expiry times are in
// seconds.
constexpr qint64 kOneTimeCodeRateWindowMs = 60000;
constexpr qsizetype kMaxPasswordBytes = 1024;
constexpr qsizetype kMaxEmailLength = 254;

// Fixed namespace of the "sub" values (UUIDv5 of the e-mail).
const QUuid kUserNamespace(QStringLiteral("6b1f1e52-4c1d-4f7e-9a86-0e8f4a3f2d11"));

qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

}  // namespace

// state and settings are held by reference and must outlive the service.
AccountService::AccountService(ServiceState& state, const ServiceSettings& settings, QByteArray signingKey)
    : state_(state),
      settings_(settings),
      signer_(std::move(signingKey)),
      hasher_(kHashWorkers, kMaxQueuedHashes, kMaxQueuedHashesPerAddress),
      throttle_(settings.signInLimits, [] { return QDateTime::currentMSecsSinceEpoch(); }),
      oneTimeCodesMade_(settings.oneTimeLinksPerMinute, kOneTimeCodeRateWindowMs) {}

std::optional<QString> AccountService::normalizedEmail(const QString& email) {
    static const QRegularExpression pattern(QStringLiteral("^[^@\\s\\x00-\\x1f]+@[^@\\s\\x00-\\x1f]+$"));
    const QString normalized = email.trimmed().toLower();
    if (normalized.isEmpty() || normalized.size() > kMaxEmailLength || !pattern.match(normalized).hasMatch()) {
        return std::nullopt;
    }
    return normalized;
}

// The id depends only on the e-mail, so the same address gets the same id again. Pass the
// normalized form, since another letter case would give another id.
QString AccountService::userIdForEmail(const QString& normalizedEmail) {
    return QUuid::createUuidV5(kUserNamespace, normalizedEmail).toString(QUuid::WithoutBraces);
}

// An existing user is returned unchanged and passwordHash is then ignored, so this cannot replace
// a password. After putUser the record is looked up again to return the stored one, not the
// temporary.
const User& AccountService::ensureUser(const QString& email, const QString& passwordHash) {
    if (const User* user = state_.userByEmail(email)) return *user;
    state_.putUser({userIdForEmail(email), email, passwordHash, now()});
    return *state_.userByEmail(email);
}

void AccountService::signIn(const QString& email, const QString& password, const QHostAddress& caller,
                            std::function<void(SignInResult)> done) {
    using Outcome = SignInResult::Outcome;
    const auto normalized = normalizedEmail(email);
    // The password is measured in UTF-8 bytes, which bounds what the hasher is given. This
    // refusal, like the throttle's below, calls done before signIn returns.
    if (!normalized || password.toUtf8().size() > kMaxPasswordBytes) return done({Outcome::WrongCredentials, {}});
    const Caller from{callerKeys(caller), networkAndSite(caller)};
    // Nothing means refused, 0 means check at once, and a positive number is the wait in
    // milliseconds before the check.
    const auto delayMs = throttle_.admit(from.keys, *normalized);
    if (!delayMs) return done({Outcome::TooManyAttempts, {}});
    if (*delayMs == 0) return checkPassword(*normalized, password, from, std::move(done));
    // With hasher_ as the context object, the timer's callback is dropped if the hasher is
    // destroyed first, so the captured this is not used after the service is gone.
    QTimer::singleShot(*delayMs, &hasher_, [this, account = *normalized, password, from, done] {
        checkPassword(account, password, from, done);
    });
}

// Verifies the password of a known account or hashes the first password of an unknown one. Once
// begin has succeeded, every path must call finish exactly once; its last argument is false only
// when the verification fails or the user has vanished meanwhile.
void AccountService::checkPassword(const QString& account, const QString& password, const Caller& caller,
                                   std::function<void(SignInResult)> done) {
    using Outcome = SignInResult::Outcome;
    if (!throttle_.begin(account)) return done({Outcome::TooManyAttempts, {}});
    // The narrowest caller key, the same one callerKey gives.
    const QString address = caller.keys.value(0);
    const User* existing = state_.userByEmail(account);
    // Only an unknown account is told its password is too short, for example one of 7 characters
    // against the minimum of 8. For an existing account a short password is simply verified and
    // does not match.
    if (!existing && password.size() < kMinPasswordLength) {
        throttle_.finish(address, account, true);
        return done({Outcome::PasswordTooShort, {}});
    }
    // A full budget refuses at once, before the hash; the account counts only once it is made.
    if (!existing && !throttle_.newAccountRoom(caller.networks)) {
        throttle_.finish(address, account, true);
        return done({Outcome::Busy, {}});
    }
    const bool queued =
        existing
            ? hasher_.verify(existing->passwordHash, password, caller.keys,
                             [this, account, address, done](bool matches) {
                                 // Looked up again because state_ may have changed while the
                                 // worker ran, so the pointer taken before the hash must not be
                                 // used here.
                                 const User* user = state_.userByEmail(account);
                                 throttle_.finish(address, account, matches && user);
                                 if (!matches || !user) return done({Outcome::WrongCredentials, {}});
                                 done({Outcome::SignedIn, startSession(*user, settings_.accessTokenSeconds)});
                             })
            : hasher_.hash(
                  password, caller.keys,
                  [this, account, address, networks = caller.networks, done](const QString& hash) {
                      throttle_.finish(address, account, true);
                      // Another first sign-in of the same address may have won the race meanwhile.
                      if (hash.isEmpty() || state_.userByEmail(account)) {
                          return done({Outcome::WrongCredentials, {}});
                      }
                      // Other sign-ins may have used up the room while the hash ran, so it is
                      // asked for again and this time counted. Coming after the test above, it
                      // charges nothing to an attempt that lost the race.
                      if (!throttle_.admitNewAccount(networks)) return done({Outcome::Busy, {}});
                      done({Outcome::SignedIn, startSession(ensureUser(account, hash), settings_.accessTokenSeconds)});
                  });
    // The hasher took no job, so its callback will not close the attempt; finish and done are
    // called here instead.
    if (!queued) {
        throttle_.finish(address, account, true);
        done({Outcome::Busy, {}});
    }
}

// Goes past the throttle and the password check. For an existing user the unusable hash is ignored
// by ensureUser, so that user's own password keeps working.
std::optional<IssuedTokens> AccountService::mint(const QString& email, std::optional<qint64> accessLifetime) {
    const auto normalized = normalizedEmail(email);
    if (!normalized) return std::nullopt;
    return startSession(ensureUser(*normalized, PasswordHasher::unusableHash()),
                        accessLifetime.value_or(settings_.accessTokenSeconds));
}

// The raw refresh token leaves only in the returned value; the session stores its hash, so a lost
// token cannot be read back from state_.
IssuedTokens AccountService::startSession(const User& user, qint64 accessLifetime) {
    const QByteArray refreshToken = randomToken(kRefreshTokenBytes);
    Session session;
    session.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    session.userId = user.id;
    session.refreshHash = sha256Hex(refreshToken);
    session.refreshExpires = now() + settings_.refreshTokenSeconds;
    state_.putSession(session);
    return {accessToken(user, session, accessLifetime), refreshToken, user.id, session.id};
}

// The "gen" claim ties the token to the session's current generation, which verifyAccess compares.
// A negative lifetime puts "exp" before "iat", and the token is expired from the start.
QByteArray AccountService::accessToken(const User& user, const Session& session, qint64 lifetime) const {
    const qint64 issued = now();
    const QJsonObject claims{
        {"sub", user.id},           {"email", user.email}, {"name", user.email.section('@', 0, 0)}, {"iat", issued},
        {"exp", issued + lifetime}, {"sid", session.id},   {"gen", session.accessGeneration}};
    return signer_.sign(claims);
}

std::optional<IssuedTokens> AccountService::refresh(const QByteArray& refreshToken) {
    const Session* found = state_.sessionByRefreshHash(sha256Hex(refreshToken));
    if (refreshToken.isEmpty() || !found || found->revoked || found->refreshExpires <= now()) return std::nullopt;
    // Works on a copy, as the found record is const and changes go back through putSession.
    Session session = *found;
    const User* user = state_.userById(session.userId);
    if (!user) return std::nullopt;
    QByteArray nextRefresh = refreshToken;
    // Rotation overwrites the stored hash, so the old token no longer matches this session.
    // refreshExpires is not moved: a session started at 1000 with 3600 seconds ends at 4600
    // however often it is refreshed.
    if (settings_.rotateRefreshTokens) {
        nextRefresh = randomToken(kRefreshTokenBytes);
        session.refreshHash = sha256Hex(nextRefresh);
        state_.putSession(session);
    }
    return IssuedTokens{accessToken(*user, session, settings_.accessTokenSeconds), nextRefresh, user->id, session.id};
}

std::optional<AccessIdentity> AccountService::verifyAccess(const QByteArray& token) const {
    const auto claims = signer_.verify(token);
    if (!claims) return std::nullopt;
    const QJsonValue exp = claims->value("exp");
    const QJsonValue sub = claims->value("sub");
    const QJsonValue sid = claims->value("sid");
    // The types are checked first because Qt would quietly turn a wrong one into 0 or an empty
    // string.
    if (!exp.isDouble() || !sub.isString() || !sid.isString()) return std::nullopt;
    const qint64 expires = static_cast<qint64>(exp.toDouble());
    if (expires <= now()) return std::nullopt;
    const Session* session = state_.session(sid.toString());
    // The session's own end also ends the access token, even when "exp" is later. A missing "gen"
    // reads as -1, so it cannot pass for generation 0.
    if (!session || session->revoked || session->refreshExpires <= now() || session->userId != sub.toString() ||
        static_cast<qint64>(claims->value("gen").toDouble(-1)) != session->accessGeneration) {
        return std::nullopt;
    }
    return AccessIdentity{session->userId, session->id, expires, session->refreshExpires};
}

// Raising the generation, say from 3 to 4, makes verifyAccess refuse every token carrying 3. The
// refresh token still works and yields one with 4. The handler runs after the session is stored,
// so it sees the new state.
bool AccountService::expireAccessTokens(const QString& sessionId) {
    const Session* found = state_.session(sessionId);
    if (!found) return false;
    Session session = *found;
    ++session.accessGeneration;
    state_.putSession(session);
    if (sessionEnded_) sessionEnded_(sessionId);
    return true;
}

// Unlike a raised generation, this stops the refresh token too. Revoking a session again still
// returns true and calls the handler again.
bool AccountService::revokeSession(const QString& sessionId) {
    const Session* found = state_.session(sessionId);
    if (!found) return false;
    Session session = *found;
    session.revoked = true;
    state_.putSession(session);
    if (sessionEnded_) sessionEnded_(sessionId);
    return true;
}

std::optional<QString> AccountService::createOneTimeCode(const QString& userId, const QString& redirect) {
    // Each code is a database write: a person opens the account page a few times a minute at most.
    if (!oneTimeCodesMade_.admit({userId}, QDateTime::currentMSecsSinceEpoch())) return std::nullopt;
    QByteArray raw(kOneTimeCodeBytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    const QString code = QString::fromLatin1(raw.toHex());
    // Codes asked for and never used would otherwise stay for good, as many as a caller asks for.
    state_.keepNewestOneTimeCodes(userId, kMaxOneTimeCodesPerUser - 1);
    // Seven older codes were kept above, so this one makes eight. The hash is taken over the
    // hexadecimal text, not the raw bytes, and consumeOneTimeCode must do the same.
    state_.putOneTimeCode({sha256Hex(code.toLatin1()), userId, redirect, now() + kOneTimeCodeSeconds});
    return code;
}

std::optional<OneTimeCode> AccountService::consumeOneTimeCode(const QString& code) {
    auto found = state_.takeOneTimeCode(sha256Hex(code.toLatin1()));
    // The expiry second itself is too late: a code made at 1000 works through 1119 and fails at
    // 1120.
    if (!found || found->expires <= now()) return std::nullopt;
    return found;
}

// Cookies live only in this object's memory, so a restart of the service forgets them.
QByteArray AccountService::startBrowserSession(const QString& userId, const QString& sessionId) {
    const QByteArray cookie = randomToken(kCookieBytes);
    browserSessions_.insert(sha256Hex(cookie), {userId, sessionId});
    return cookie;
}

QString AccountService::browserSessionUser(const QByteArray& cookie) const {
    return cookie.isEmpty() ? QString() : browserSessions_.value(sha256Hex(cookie)).userId;
}

// Taking the entry out first makes a second call find an empty session id and revoke nothing; a
// cookie without a program session ends the same way.
void AccountService::endBrowserSession(const QByteArray& cookie) {
    if (cookie.isEmpty()) return;
    const BrowserSession ended = browserSessions_.take(sha256Hex(cookie));
    if (!ended.sessionId.isEmpty()) revokeSession(ended.sessionId);
}

}  // namespace DevService
