/*
 * Brings the analytics manager up at application start and later keeps its user in step with
 * sign-in and sign-out. Startup hands over consent, endpoint, project tokens, environment and user
 * in turn, and only then lets events go. Both functions work on the caller's manager and keep no
 * state of their own.
 */
#include "Analytics/AnalyticsStartup.h"

#include <QSettings>

#include "Analytics/QuillmereAnalyticsManager.h"
#include "Utils/DeploymentSettings.h"
#include "Utils/Logger.h"

namespace Quillmere::Analytics {

void startAnalytics(QuillmereAnalyticsManager& manager, const DeploymentSettings& deployment,
                    const QString& loginBackendSelection, const QString& signedInUserId, OperationMode mode) {
    const QSettings settings;
    // Without a stored choice, consent reads as true; it is set before initialize().
    manager.setUserConsent(settings.value(QStringLiteral("analytics/user_consent"), true).toBool());
    manager.setApiEndpoint(deployment.analyticsEndpoint().adjusted(QUrl::StripTrailingSlash).toString());
    manager.initialize();
    // The deployment has one project; every environment reports to it.
    const QString token = deployment.analyticsProjectToken();
    manager.configureProjects(token, token, token, token);
    manager.detectEnvironment();
    // Comes after detectEnvironment(), so a backend chosen at login has the last word; an empty
    // selection leaves the detected environment.
    if (!loginBackendSelection.isEmpty()) {
        manager.setEnvironmentFromBackend(loginBackendSelection);
        Logger::info(QStringLiteral("MainApp: Analytics environment set from login backend selection: %1")
                         .arg(loginBackendSelection),
                     QString(), 0);
    }
    if (!signedInUserId.isEmpty()) {
        manager.setUserContext(signedInUserId, QString());
        Logger::info(QStringLiteral("MainApp: Analytics user context set for logged-in user: %1").arg(signedInUserId),
                     QString(), 0);
    }
    // Held events wait until environment and user are set, and are handed on before the start
    // event.
    manager.trackHeldEvents();
    // A missing appFirstRun entry counts as a first run; the value is only read here, not written.
    manager.trackApplicationStarted(mode, settings.value(QStringLiteral("appFirstRun"), true).toBool());
}

void applySignInState(QuillmereAnalyticsManager& manager, bool signedIn, const QString& userId) {
    if (!signedIn) {
        manager.setUserContext(QString(), QString());
        Logger::info(QStringLiteral("MainApp: Analytics user context cleared for logout"), QString(), 0);
    } else if (!userId.isEmpty()) {
        // Signed in with an empty id matches neither branch, so the previous user context stays.
        manager.setUserContext(userId, QString());
        Logger::info(QStringLiteral("MainApp: Analytics user context updated for login: %1").arg(userId), QString(), 0);
    }
}

}  // namespace Quillmere::Analytics
