#pragma once

#include <QObject>

#include "Utils/IUserIdSource.h"

// The signed-in session as the application core sees it. The session-token holder of the signalling
// layer implements it; until it lands, StoredSession stands in.
class ISession : public QObject, public IUserIdSource {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual bool isLoggedIn() const = 0;
    // Signs the user out: the stored tokens are forgotten.
    virtual void clearTokens() = 0;

signals:
    void loginStatusChanged(bool loggedIn);
    void tokenChanged();
};
