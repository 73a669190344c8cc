#include "ISession.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "Signalling/ServiceEndpoints.h"

using MainAppLog::error;

bool MainApp::startSignIn(QUrl* formOut) {
    const auto endpoints = environment.serviceEndpoints ? environment.serviceEndpoints() : ServiceEndpoints::current();
    if (!endpoints) {
        error("Sign-in: no usable web service address");
        return false;
    }
    const QUrl form = signInFlow.begin(endpoints->httpUrl(QStringLiteral("/login-form")));
    if (formOut) *formOut = form;
    if (!environment.openBrowser || !environment.openBrowser(form)) {
        error("Sign-in: the browser could not be opened");
        return false;
    }
    return true;
}

bool MainApp::acceptSignInCallback(const QUrl& url) {
    const auto tokens = signInFlow.acceptCallback(url);
    if (!tokens || !authManager) return false;
    authManager->setTokens(tokens->token, tokens->refreshToken);
    return true;
}
