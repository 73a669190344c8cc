#pragma once

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Signalling/ITokenStore.h"
#include "Signalling/ServiceEndpoints.h"
#include "Utils/IUserIdSource.h"

// Its names are also its log texts.
enum class TokenConnectionState { Connected = 0, Disconnected = 1, InvalidToken = 2 };

// The user's session with the web service: the access token (a JWT whose claims are read, not verified)
// and the refresh token, kept in a token store, checked for expiry and renewed over HTTPS. It is also the
// program's source of the signed-in user id.
class AuthManager : public QObject, public IUserIdSource {
    Q_OBJECT

public:
    enum RefreshResult { Success = 0, NetworkError = 1, Rejected = 2, OtherError = 3 };
    // Seconds since the epoch; injectable so that expiry is tested at its boundary.
    using SecondsClock = std::function<qint64()>;

    // Empty members mean the real clock and ServiceEndpoints::current().
    struct Dependencies {
        SecondsClock clock;
        ServiceEndpoints::Source endpoints;
    };

    explicit AuthManager(std::unique_ptr<ITokenStore> store, Dependencies dependencies = {}, QObject* parent = nullptr);
    ~AuthManager() override;

    void setTokens(const QString& token, const QString& refreshToken);
    void clearTokens();
    QString getAuthToken() const;
    QString getRefreshToken() const { return refreshToken; }
    bool isLoggedIn() const { return loggedIn; }
    bool isJWTValid();
    // The "sub" claim, only when it is safe as a folder name (the per-user data's strict id check).
    QString getUserId() const override;
    QString getUserEmail() const;
    QString getUserDisplayName() const;
    int refreshAuthToken();
    void markTokenInvalid();
    TokenConnectionState tokenConnectionState() const { return connectionState; }

signals:
    void loginStatusChanged(bool loggedIn);
    void tokenChanged(const QString& token);
    void tokenExpired();
    void connectionStateChanged(TokenConnectionState state);

private:
    std::optional<QJsonObject> decodeTokenPayload(const QString& caller) const;
    QString firstClaim(const QString& caller, const QStringList& claims) const;
    void setConnectionState(TokenConnectionState state);
    int classifyReplyError(int networkError, const QByteArray& body) const;
    int readRefreshAnswer(const QByteArray& body);
    void storeTokens();
    // The session the token store found after start (a credential store that answered late).
    void takeArrivedTokens(const SessionTokens& found);
    void replaceToken(const QString& newToken);

    std::unique_ptr<ITokenStore> store;
    SecondsClock clock;
    ServiceEndpoints::Source endpoints;
    // Pool threads read the user id (it names the folder a tunnel's configuration is saved in) while the window's
    // thread may be replacing the token: a QString read while it is assigned can free what the reader still uses.
    mutable std::mutex tokenMutex;
    QString token;
    QString refreshToken;
    bool loggedIn = false;
    QNetworkAccessManager networkManager;
    TokenConnectionState connectionState = TokenConnectionState::Connected;
    bool refreshing = false;
};

Q_DECLARE_METATYPE(TokenConnectionState)
