#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QString>
#include <functional>
#include <optional>

#include "PasswordHasher.h"
#include "ServiceSettings.h"
#include "ServiceState.h"
#include "SignInThrottle.h"
#include "WebToken.h"

namespace DevService {

struct IssuedTokens {
    QByteArray accessToken;
    QByteArray refreshToken;
    QString userId;
    QString sessionId;
};

struct SignInResult {
    enum class Outcome { SignedIn, WrongCredentials, PasswordTooShort, TooManyAttempts, Busy };
    Outcome outcome = Outcome::WrongCredentials;
    std::optional<IssuedTokens> tokens;
};

struct AccessIdentity {
    QString userId;
    QString sessionId;
    qint64 expires = 0;         // of the access token
    qint64 sessionExpires = 0;  // of the session behind it
};

// Users, sessions and every secret the service hands out: access tokens (JWT, HS256), refresh
// tokens, one-time account codes and browser session cookies.
class AccountService {
public:
    AccountService(ServiceState& state, const ServiceSettings& settings, QByteArray signingKey);

    // A valid e-mail with a password of at least kMinPasswordLength creates its user on first use; from
    // then on the password must match.
    // The password is checked on a worker thread; done runs later on this thread. The caller's address
    // counts for the attempt limits and its share of the workers (by its callerKeys). New accounts are
    // bounded for the whole service and for the caller's network and site (networkAndSite), with a slice kept
    // for networks that made none lately: beyond that, Busy. Only an attempt that makes its account counts,
    // once its password is hashed.
    void signIn(const QString& email, const QString& password, const QHostAddress& caller,
                std::function<void(SignInResult)> done);
    // Test control: a session without a browser; lifetime in seconds may be negative (already expired).
    // A user made here gets a password nobody knows, so no browser sign-in can claim it.
    std::optional<IssuedTokens> mint(const QString& email, std::optional<qint64> accessLifetime);
    std::optional<IssuedTokens> refresh(const QByteArray& refreshToken);

    // Signature, "exp", and a session that is neither revoked nor expired by the test control.
    std::optional<AccessIdentity> verifyAccess(const QByteArray& token) const;

    bool expireAccessTokens(const QString& sessionId);
    bool revokeSession(const QString& sessionId);
    // Told whenever the access tokens of a session stop being valid before their "exp".
    void setSessionEndedHandler(std::function<void(const QString& sessionId)> handler) {
        sessionEnded_ = std::move(handler);
    }

    // Nothing once the account asked for its settings' number of codes within the last minute.
    std::optional<QString> createOneTimeCode(const QString& userId, const QString& redirect);
    std::optional<OneTimeCode> consumeOneTimeCode(const QString& code);

    // A browser cookie for the user; sessionId names the program session signed in with it, if any.
    QByteArray startBrowserSession(const QString& userId, const QString& sessionId);
    QString browserSessionUser(const QByteArray& cookie) const;
    // Ends the cookie and revokes the program session signed in with it.
    void endBrowserSession(const QByteArray& cookie);

    static std::optional<QString> normalizedEmail(const QString& email);
    static constexpr qsizetype kMinPasswordLength = 8;
    // One-time codes an account holds at once; a new one beyond them replaces one of the oldest.
    static constexpr qsizetype kMaxOneTimeCodesPerUser = 8;
    static QString userIdForEmail(const QString& normalizedEmail);

private:
    struct Caller {
        QStringList keys;      // callerKeys
        QStringList networks;  // networkAndSite
    };
    void checkPassword(const QString& account, const QString& password, const Caller& caller,
                       std::function<void(SignInResult)> done);
    const User& ensureUser(const QString& email, const QString& passwordHash);
    IssuedTokens startSession(const User& user, qint64 accessLifetime);
    QByteArray accessToken(const User& user, const Session& session, qint64 lifetime) const;

    ServiceState& state_;
    const ServiceSettings& settings_;
    static constexpr int kHashWorkers = 2;
    static constexpr int kMaxQueuedHashes = 64;
    static constexpr int kMaxQueuedHashesPerAddress = 8;

    WebToken signer_;
    PasswordHasher hasher_;
    SignInThrottle throttle_;
    CallerRate oneTimeCodesMade_;  // per account
    struct BrowserSession {
        QString userId;
        QString sessionId;
    };
    QHash<QString, BrowserSession> browserSessions_;  // SHA-256 of the cookie -> its session
    std::function<void(const QString&)> sessionEnded_;
};

}  // namespace DevService
