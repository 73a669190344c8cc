#pragma once

#include <QObject>

#include "Utils/IUserIdSource.h"

class AuthManager;

// The signed-in session as the application core sees it; AuthSession holds it over the signalling
// layer's session-token holder, tests replace it.
class ISession : public QObject, public IUserIdSource {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual bool isLoggedIn() const = 0;
    // Signs the user out: the stored tokens are forgotten.
    virtual void clearTokens() = 0;
    // The tokens of an accepted sign-in callback.
    virtual void setTokens(const QString& token, const QString& refreshToken) = 0;
    // The token holder the signalling link opens and renews its session with; none where the session
    // does not speak to the web service (tests).
    virtual AuthManager* tokenHolder() const { return nullptr; }

signals:
    void loginStatusChanged(bool loggedIn);
    void tokenChanged();
};
