#include <QDir>
#include <QFile>
#include <QSettings>

#include "ISession.h"
#include "MainApp.h"
#include "UI/Onboarding/LoginScreen.h"
#include "UI/Onboarding/WelcomeScreen.h"
#include "UI/Overlays/InApp.h"
#include "UI/UIController.h"
#include "UI/UIControllerLog.h"
#include "Utils/Logger.h"
#include "Utils/UserDataManager.h"

namespace {

using UIControllerLog::infoWithoutSource;
using UIControllerLog::warningWithoutSource;

}  // namespace

// Only the link of the sign-in this program started, and only once, signs the user in: a link from anyone
// else, or the same link replayed, changes nothing. Neither its token nor its state is ever logged.
bool UIController::handleCustomURL(const QUrl& url) {
    if (url.scheme() != QLatin1String("quillmere") || url.host() != QLatin1String("auth")) return false;
    if (!mainApp || !mainApp->acceptSignInCallback(url)) {
        infoWithoutSource(
            QStringLiteral("UIController: refused a quillmere://auth link that no pending sign-in asked for"));
        return false;
    }
    infoWithoutSource(QStringLiteral("UIController: signed in through the browser"));
    showModeSelection();
    return true;
}

void UIController::onWelcomeCompleted() {
    QSettings().setValue("appFirstRun", false);
    onboardingComplete = true;
    showLoginScreen(false);
}

// Pressing sign-in never silently does nothing: the address is offered to copy, whether the browser opened or not.
void UIController::onLoginRequested() {
    if (!mainApp) return;
    QUrl form;
    if (mainApp->startSignIn(&form))
        loginScreen->showSignInInBrowser(form);
    else if (form.isValid())
        loginScreen->showBrowserUnavailable(form);
    else
        InApp::showNoticeBanner(loginScreen, tr("Quillmere has no usable address for its web service."), false, false);
}

void UIController::onLoginCompleted(const QString& token, const QString& refreshToken) {
    if (mainApp && mainApp->getSession()) mainApp->getSession()->setTokens(token, refreshToken);
    showModeSelection();
}

void UIController::onLoginCancelled() { showWelcomeScreen(); }

void UIController::onModeSelectionBack() {
    if (onboardingComplete)
        showLoginScreen(false);
    else
        showWelcomeScreen();
}

void UIController::onClientModeSelected() {
    if (mainApp) mainApp->setOperationMode(QStringLiteral("client"));
    showDeviceList();
}

void UIController::onServerModeSelected(bool regenerate) {
    if (mainApp) {
        // The server starts only once its old identity is gone.
        if (regenerate)
            mainApp->clearExistingServerConfigs([app = mainApp] { app->setOperationMode(QStringLiteral("server")); });
        else
            mainApp->setOperationMode(QStringLiteral("server"));
    }
    showServerOverviewScreen();
}

void UIController::onRegenerateServerRequested() {
    if (!mainApp) return;
    mainApp->regenerateServerConfig();
    showServerOverviewScreen();
}

// Sign-out never stops half-way: each step that fails is logged and the next one runs.
void UIController::onLogoutRequested() {
    infoWithoutSource(
        QStringLiteral("UIController::onLogoutRequested: Starting logout process with user data cleanup"));
    stopConnectionMonitoring();
    if (mainApp && mainApp->getSession()) {
        const QString user = mainApp->getSession()->getUserId();
        if (!user.isEmpty())
            infoWithoutSource(QStringLiteral("UIController::onLogoutRequested: Logging out user: %1").arg(user));
        // The key files are found through the user, so they go before the session does.
        deleteTemporaryKeyFiles();
    }
    QSettings().remove(MainApp::kDeviceModeKey);
    infoWithoutSource(QStringLiteral("UIController::onLogoutRequested: UI settings cleared"));
    if (mainApp) {
        // The tunnel's stop, the tokens and the link are logged as the core takes them, in its order.
        mainApp->logout(QStringLiteral("UIController::onLogoutRequested"));
        infoWithoutSource(QStringLiteral("UIController::onLogoutRequested: MainApp logout called"));
    }
    showLoginScreen(false);
    infoWithoutSource(
        QStringLiteral("UIController::onLogoutRequested: Logout process completed, showing login screen"));
}

void UIController::deleteTemporaryKeyFiles() {
    const QDir keys(UserDataManager::getKeysDirectory(mainApp->getSession()));
    if (!keys.exists()) return;
    for (const QFileInfo& file : keys.entryInfoList({QStringLiteral("vpn_private_key_*.key")}, QDir::Files)) {
        if (QFile::remove(file.absoluteFilePath()))
            infoWithoutSource(QStringLiteral("UIController::onLogoutRequested: Cleaned up temporary key file: %1")
                                  .arg(file.fileName()));
        else
            warningWithoutSource(QStringLiteral("UIController::onLogoutRequested: Failed to remove key file: %1")
                                     .arg(file.absoluteFilePath()));
    }
}

void UIController::onTokenExpired() {
    infoWithoutSource(QStringLiteral("UIController: Token expired notification received"));
    onLogoutRequested();
}

// A session that came back while the sign-in screen shows leaves that screen for the first one.
void UIController::onSignallingLinkEstablished() {
    if (mainStack->currentWidget() != loginScreen || !signedIn()) return;
    infoWithoutSource(
        QStringLiteral("UIController: WebSocket reconnected while login screen was visible - navigating to main "
                       "screen"));
    showInitialScreen();
}

void UIController::onAuthStatusChanged(bool isLoggedIn) {
    if (isLoggedIn || !onboardingComplete || welcomeScreen->isVisible() || loginScreen->isVisible()) return;
    showLoginScreen(false);
}

void UIController::onOperationModeChangeStarted(const QString& mode) {
    modeChangeInProgress = true;
    modeChangeToServer = mode == QLatin1String("server");
}

void UIController::onOperationModeChanged(const QString& mode) {
    modeChangeInProgress = false;
    modeChangeToServer = mode == QLatin1String("server");
}
