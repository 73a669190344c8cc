/*
 * Handles the user side of a session: the browser sign-in, the token handed to callers, the
 * one-time move of older data and the identity attached to crash reports. A sign-in starts with
 * startSignIn, which opens the form, and ends in acceptSignInCallback, which stores the tokens;
 * both go through the same signInFlow object, so the callback belongs to the flow begun before.
 * Migration and the crash report identity depend on authManager's login state and are run after it
 * changes.
 */
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <stdexcept>

#include "ISession.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "MainAppServerPeers.h"
#include "Signalling/AuthManager.h"
#include "Signalling/ServiceEndpoints.h"
#include "Utils/SentryLogUploadManager.h"
#include "Utils/UserDataManager.h"
#include "WireGuard/WireGuardConfigManager.h"

using namespace MainAppLog;

bool MainApp::startSignIn(QUrl* formOut) {
    // The fallback applies when the environment has no endpoint function; a function that returns
    // nothing ends the sign-in.
    const auto endpoints = environment.serviceEndpoints ? environment.serviceEndpoints() : ServiceEndpoints::current();
    if (!endpoints) {
        error("Sign-in: no usable web service address");
        return false;
    }
    const QUrl form = signInFlow.begin(endpoints->httpUrl(QStringLiteral("/login-form")));
    // Handed out before the browser is tried, so the caller has the address even when false comes
    // back because no browser opened.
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

// An empty string means that there is no usable token; callers must test for it before they send a
// request.
QString MainApp::validAuthToken() {
    AuthManager* holder = authManager ? authManager->tokenHolder() : nullptr;
    if (!holder) {
        warning("MainApp::validAuthToken: authManager is null");
        return {};
    }
    if (holder->isJWTValid()) return holder->getAuthToken();
    warning("MainApp::validAuthToken: token is invalid after refresh attempt");
    return {};
}

// Data kept before storage was per user moves to the first user who signs in here, once; a failed move leaves no
// marker, so the next sign-in tries again.
void MainApp::migrateLegacyDataIfNeeded() {
    if (!authManager || !authManager->isLoggedIn()) return;
    const QString userId = authManager->getUserId();
    if (userId.isEmpty()) {
        warning("MainApp::migrateLegacyDataIfNeeded: No user ID available, skipping migration");
        return;
    }
    QFile marker(UserDataManager::getUserBaseDirectory(authManager) + "/.migration_completed");
    // The marker's existence decides, not its content, so the two texts written below count the
    // same.
    if (QFileInfo::exists(marker.fileName())) {
        debug(
            QStringLiteral("MainApp::migrateLegacyDataIfNeeded: Migration already completed for user: %1").arg(userId));
        return;
    }
    if (!UserDataManager::hasLegacyData()) {
        info("MainApp::migrateLegacyDataIfNeeded: No legacy data found, creating migration marker");
        // The directories come first because opening a file for writing does not create missing
        // parent folders.
        UserDataManager::createUserDirectories(authManager);
        if (marker.open(QIODevice::WriteOnly)) marker.write("migration_checked");
        return;
    }
    info(QStringLiteral("MainApp::migrateLegacyDataIfNeeded: Starting migration of legacy data for user: %1")
             .arg(userId));
    if (!UserDataManager::migrateLegacyData(authManager)) {
        error("MainApp::migrateLegacyDataIfNeeded: Failed to migrate legacy data");
        return;
    }
    info("MainApp::migrateLegacyDataIfNeeded: Successfully migrated legacy data");
    if (marker.open(QIODevice::WriteOnly | QIODevice::Text)) {
        QTextStream out(&marker);
        out << "migration_completed_at: " << QDateTime::currentDateTime().toString(Qt::ISODate) << "\n"
            << "user_id: " << userId << "\n";
        info("MainApp::migrateLegacyDataIfNeeded: Created migration completion marker");
    }
    // The marker is already written, so an exception while reloading is logged and does not cause
    // a second migration.
    try {
        if (configManager) configManager->loadConfigs(operationMode == "server");
        serverPeers->loadPeerDeviceMapping();
        info("MainApp::migrateLegacyDataIfNeeded: Reloaded configurations from migrated data");
    } catch (const std::exception& exception) {
        error(QStringLiteral("MainApp::migrateLegacyDataIfNeeded: Error reloading configurations after migration: %1")
                  .arg(exception.what()));
    }
}

// Signed out, the three strings stay empty, and passing them on clears the identity set earlier.
void MainApp::updateCrashReportingUser() {
    QString id;
    QString email;
    QString name;
    if (authManager && authManager->isLoggedIn()) {
        id = authManager->getUserId();
        if (const AuthManager* holder = authManager->tokenHolder()) {
            email = holder->getUserEmail();
            name = holder->getUserDisplayName();
        }
    }
    // Done before the comparison, since the stored name is the one after this step. With an empty
    // display name, comparing first would find a difference on each call and set the same user
    // again.
    if (name.isEmpty()) name = email;
    if (id == crashReportUserId && email == crashReportUserEmail && name == crashReportUserName) return;
    crashReportUserId = id;
    crashReportUserEmail = email;
    crashReportUserName = name;
    SentryLogUploadManager::instance()->setUser(id, email, name);
    if (id.isEmpty() && email.isEmpty() && name.isEmpty())
        info("MainApp: Cleared crash reporting user context");
    else
        info(QStringLiteral("MainApp: Crash reporting user context updated (id=%1)")
                 .arg(id.isEmpty() ? QStringLiteral("<none>") : id));
}
