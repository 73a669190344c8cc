/*
 * Implements the core's session by delegating to an AuthManager, which holds the tokens and the
 * sign-in state.
 */
#include "AuthSession.h"

#include "Signalling/AuthManager.h"
#include "Signalling/ITokenStore.h"

// The store is moved on into the manager, so the session keeps no pointer to it.
AuthSession::AuthSession(std::unique_ptr<ITokenStore> store, QObject* parent, ServiceEndpoints::Source endpoints)
    : ISession(parent), manager(new AuthManager(std::move(store), {{}, std::move(endpoints)}, this)) {
    connect(manager, &AuthManager::loginStatusChanged, this, &ISession::loginStatusChanged);
    // The lambda emits the session's own signal without arguments.
    connect(manager, &AuthManager::tokenChanged, this, [this] { emit tokenChanged(); });
}

bool AuthSession::isLoggedIn() const { return manager->isLoggedIn(); }

QString AuthSession::getUserId() const { return manager->getUserId(); }

void AuthSession::clearTokens() { manager->clearTokens(); }

void AuthSession::setTokens(const QString& token, const QString& refreshToken) {
    manager->setTokens(token, refreshToken);
}
