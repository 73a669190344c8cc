#pragma once

#include <QString>

#include "ISession.h"

// Stands in for the session-token holder until the web-service link exists: the session is the access
// token stored under "authToken", and the user is that token's "sub" claim. The token's signature is the
// web service's to check; nothing here grants access to anything but the user's own local files.
class StoredSession : public ISession {
    Q_OBJECT

public:
    static constexpr const char* kAuthTokenKey = "authToken";
    static constexpr const char* kRefreshTokenKey = "refreshToken";

    explicit StoredSession(QObject* parent = nullptr);

    bool isLoggedIn() const override;
    QString getUserId() const override;
    void clearTokens() override;

    // The "sub" claim of a JWT-shaped token; empty when the token has no readable claim.
    static QString subjectOf(const QString& token);

private:
    QString userId;
};
