#pragma once

#include <QString>
#include <utility>

#include "ISession.h"

// A session that stays as it was made: signed in as userId, or signed out; tokens handed to it are dropped.
class FixedSession : public ISession {
public:
    explicit FixedSession(bool signedIn, QString userId = QStringLiteral("user-1"))
        : signedIn(signedIn), userId(std::move(userId)) {}
    bool isLoggedIn() const override { return signedIn; }
    QString getUserId() const override { return signedIn ? userId : QString(); }
    void clearTokens() override {}
    void setTokens(const QString&, const QString&) override {}

private:
    bool signedIn;
    QString userId;
};
