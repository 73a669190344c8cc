#pragma once

#include <memory>

#include "ISession.h"
#include "Signalling/ServiceEndpoints.h"

class AuthManager;
class ITokenStore;

// The signed-in session of the application core, held by the signalling layer's token holder: its
// sign-in state, user and sign-out, with its signals passed on.
class AuthSession : public ISession {
    Q_OBJECT

public:
    // An empty endpoint source means the selected back end of the deployment.
    explicit AuthSession(std::unique_ptr<ITokenStore> store, QObject* parent = nullptr,
                         ServiceEndpoints::Source endpoints = {});

    bool isLoggedIn() const override;
    QString getUserId() const override;
    void clearTokens() override;
    void setTokens(const QString& token, const QString& refreshToken) override;

    AuthManager* tokenHolder() const override { return manager; }

private:
    AuthManager* manager;
};
