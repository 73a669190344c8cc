/*
 * Configures the analytics manager, starts it and brings it to an orderly end. Consent, endpoint,
 * project tokens and environment are separate settings, and setUserContext shows how they combine:
 * a profile goes out only when all of them allow it. The settings come first, then initialize
 * loads the events kept by an earlier run and starts the periodic timers. A change of environment
 * or user begins a new session id. At the end shutdown records the end of the session, sends,
 * waits briefly for answers and keeps the rest, and the destructor does a shorter version only if
 * shutdown never ran.
 */
#include "Analytics/QuillmereAnalyticsManager.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QUuid>

#include "Signalling/LinkClock.h"
#include "Utils/Logger.h"

namespace Quillmere::Analytics {

namespace {

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

void logInfo(const QString& message) { Logger::info(message, QString(), 0); }

}  // namespace

// The manager is created on first use and never deleted, so its destructor doesn't run for this
// instance. The program must call shutdown itself, or the end of the session isn't recorded and
// unsent events aren't kept.
QuillmereAnalyticsManager& QuillmereAnalyticsManager::instance() {
    static SystemLinkClock systemClock;
    static auto* manager = new QuillmereAnalyticsManager(systemClock);
    return *manager;
}

QuillmereAnalyticsManager::QuillmereAnalyticsManager(LinkClock& clock, QObject* parent)
    : QObject(parent),
      clock(clock),
      queueTimer(clock.createTimer(false)),
      cleanupTimer(clock.createTimer(false)),
      retryTimer(clock.createTimer(true)),
      sessionStartTime(QDateTime::fromMSecsSinceEpoch(clock.nowMs())),
      sessionId(newUuid()),
      networkManager(new QNetworkAccessManager(this)) {
    // The callbacks are only set here; the queue and clean-up timers start in initialize.
    // Capturing this is sound because the manager owns the timers.
    queueTimer->setCallback([this] { processQueuedEvents(); });
    cleanupTimer->setCallback([this] { cleanupOldConnections(); });
    retryTimer->setCallback([this] { retryFailedEvents(); });
}

// The end of the session is recorded before anything is kept, so it reaches the next run at worst.
QuillmereAnalyticsManager::~QuillmereAnalyticsManager() {
    // After shutdown the end of the session is already recorded and the unsent events are kept;
    // going on would record the end a second time.
    if (shutDown) return;
    trackApplicationEnded();
    persistFailedEvents(true);
}

void QuillmereAnalyticsManager::initialize() {
    logInfo(QStringLiteral("QuillmereAnalyticsManager: Initializing analytics"));
    // From here on events are no longer held back, so consent, endpoint, tokens and environment
    // must be set before this call.
    initialized = true;
    loadPersistedEvents();
    // The queue is processed every 5 seconds and old connections are cleaned up every 30 minutes;
    // both run until shutdown.
    queueTimer->start(kQueueIntervalMs);
    cleanupTimer->start(kCleanupIntervalMs);
    logInfo(QStringLiteral("QuillmereAnalyticsManager: Analytics initialized (session: %1)").arg(sessionId));
}

void QuillmereAnalyticsManager::configureProjects(const QString& production, const QString& staging,
                                                  const QString& development, const QString& local) {
    // Each call replaces the whole set, so a token from an earlier call doesn't survive when its
    // new value is empty.
    projectTokens.clear();
    const std::pair<Environment, const QString*> tokens[] = {{Environment::Production, &production},
                                                             {Environment::Staging, &staging},
                                                             {Environment::Development, &development},
                                                             {Environment::Local, &local}};
    for (const auto& [env, token] : tokens) {
        // An environment without a token gets no entry, and currentToken then returns an empty
        // text for it.
        if (token->isEmpty()) continue;
        projectTokens.insert(env, *token);
        logInfo(QStringLiteral("QuillmereAnalyticsManager: Configured %1 Mixpanel project: %2")
                    .arg(environmentToString(env), *token));
    }
}

// The QUILLMERE_ENV variable wins over the revision built into the program. Its text must match a
// name exactly: "Staging" gives Staging, but "staging" gives Production. Without the variable, an
// empty revision or "dev" means Local and any other revision Production.
void QuillmereAnalyticsManager::detectEnvironment() {
    const QString variable = qEnvironmentVariable("QUILLMERE_ENV");
    Environment detected = Environment::Production;
    if (!variable.isEmpty()) {
        detected = environmentFromString(variable);
        logInfo(QStringLiteral("QuillmereAnalyticsManager: Environment detected from QUILLMERE_ENV: %1").arg(variable));
    } else {
        const QString revision = QStringLiteral(QUILLMERE_GIT_HASH);
        if (revision.isEmpty() || revision == QLatin1String("dev")) {
            detected = Environment::Local;
            logInfo(QStringLiteral("QuillmereAnalyticsManager: Environment detected from git hash 'dev': Local"));
        } else {
            logInfo(QStringLiteral("QuillmereAnalyticsManager: Environment detected as Production (git: %1)")
                        .arg(revision));
        }
    }
    setEnvironment(detected);
}

// Makes a new session id even when the value is the one already set, so that events of two
// environments don't share a session. sessionStartTime stays as it was.
void QuillmereAnalyticsManager::setEnvironment(Environment value) {
    environment = value;
    logInfo(QStringLiteral("QuillmereAnalyticsManager: Environment set to %1").arg(environmentToString(value)));
    sessionId = newUuid();
    logInfo(QStringLiteral("QuillmereAnalyticsManager: New session ID generated for environment: %1").arg(sessionId));
}

// An empty selection keeps the current environment, so this can run after detectEnvironment and
// override it only when there is a choice. Case doesn't matter here, and an unknown name gives
// Production.
void QuillmereAnalyticsManager::setEnvironmentFromBackend(const QString& backend) {
    if (backend.isEmpty()) return;
    const QString name = backend.toLower();
    Environment chosen = Environment::Production;
    if (name == QLatin1String("staging") || name == QLatin1String("stage"))
        chosen = Environment::Staging;
    else if (name == QLatin1String("dev") || name == QLatin1String("development"))
        chosen = Environment::Development;
    else if (name == QLatin1String("local") || name == QLatin1String("localhost"))
        chosen = Environment::Local;
    logInfo(QStringLiteral("QuillmereAnalyticsManager: Environment set to %1 from backend selection: %2")
                .arg(environmentToString(chosen), backend));
    setEnvironment(chosen);
}

void QuillmereAnalyticsManager::environmentFromEndpoint(const QString& url) {
    if (url.isEmpty()) return;
    const QString text = url.toLower();
    Environment detected = Environment::Production;
    QString label = QStringLiteral("production");
    // The first match wins, so the order matters: a host with both "staging" and "dev" in it
    // counts as Staging. Both spellings are needed, as "staging" doesn't contain "stage".
    if (text.contains(QLatin1String("staging")) || text.contains(QLatin1String("stage"))) {
        detected = Environment::Staging;
        label = QStringLiteral("staging");
    } else if (text.contains(QLatin1String("dev"))) {
        detected = Environment::Development;
        label = QStringLiteral("development");
    } else if (text.contains(QLatin1String("localhost")) || text.contains(QLatin1String("127.0.0.1")) ||
               text.contains(QLatin1String("local")) || text.startsWith(QLatin1String("192.168.")) ||
               text.startsWith(QLatin1String("10.0."))) {
        detected = Environment::Local;
        label = QStringLiteral("local");
    }
    logInfo(QStringLiteral("QuillmereAnalyticsManager: Environment detected from endpoint (%1): %2").arg(label, url));
    // setEnvironment would start a new session even for the same value, so an unchanged
    // environment is left alone.
    if (detected != environment) setEnvironment(detected);
}

void QuillmereAnalyticsManager::setUserContext(const QString& id, const QString& email) {
    userId = id;
    userEmail = email;
    logInfo(QStringLiteral("QuillmereAnalyticsManager: User context set for user: %1").arg(id));
    sessionId = newUuid();
    logInfo(QStringLiteral("QuillmereAnalyticsManager: New session ID generated for user: %1").arg(sessionId));
    // The context is stored in any case, but the profile goes out only with a token, analytics
    // enabled, consent and an endpoint. Nothing here sends it later, so those settings have to be
    // in place before this call.
    const QString token = currentToken();
    if (!token.isEmpty() && enabled && userConsent && !apiBaseUrl.isEmpty()) sendUserProfile(token, id, email);
}

void QuillmereAnalyticsManager::setUserConsent(bool consent) {
    userConsent = consent;
    logInfo(QStringLiteral("QuillmereAnalyticsManager: User consent %1")
                .arg(consent ? QStringLiteral("granted") : QStringLiteral("revoked")));
    // The flag is already false when the unsent events are dropped. Granting consent only sets the
    // flag.
    if (!consent) discardUnsent();
}

// Unlike revoking consent, switching analytics off here discards nothing.
void QuillmereAnalyticsManager::setEnabled(bool value) {
    enabled = value;
    logInfo(QStringLiteral("QuillmereAnalyticsManager: Analytics %1")
                .arg(value ? QStringLiteral("enabled") : QStringLiteral("disabled")));
}

void QuillmereAnalyticsManager::setSamplingRate(double rate) {
    // Out-of-range rates are clamped, not refused: 1.7 becomes 1.0 and -0.2 becomes 0.0.
    samplingRate = qBound(0.0, rate, 1.0);
    logInfo(QStringLiteral("QuillmereAnalyticsManager: Sampling rate set to %1").arg(samplingRate));
}

void QuillmereAnalyticsManager::setApiEndpoint(const QString& url) {
    apiBaseUrl = url;
    if (url.isEmpty())
        logInfo(QStringLiteral("QuillmereAnalyticsManager: No analytics endpoint configured; nothing is sent"));
    else
        logInfo(QStringLiteral("QuillmereAnalyticsManager: Mixpanel API endpoint set to: %1").arg(url));
}

void QuillmereAnalyticsManager::shutdown() {
    logInfo(QStringLiteral("QuillmereAnalyticsManager: Shutting down analytics"));
    // Stopped before the wait below, which runs the event loop: a timer still running could start
    // its work in the middle of the shutdown.
    queueTimer->stop();
    cleanupTimer->stop();
    retryTimer->stop();
    // Comes before the queue is processed, so the end of the session can still go out with this
    // last send.
    trackApplicationEnded();
    processQueuedEvents();
    // The answers come through the event loop; it runs a bounded moment for them, so that what arrived is not kept
    // twice, and ends with the last answer.
    if (!inFlightEvents.isEmpty()) {
        QEventLoop wait;
        QTimer limit;
        limit.setSingleShot(true);
        connect(&limit, &QTimer::timeout, &wait, &QEventLoop::quit);
        limit.start(kShutdownWaitMs);
        // Lets the handling of the last answer end the loop before the 3 seconds are up. It must
        // be cleared straight after, because the loop is a local object and the pointer would
        // outlive it.
        shutdownWait = &wait;
        wait.exec();
        shutdownWait = nullptr;
    }
    persistFailedEvents(true);
    // Set last; it tells the destructor that nothing is left to do.
    shutDown = true;
}

// Gives an empty text when the environment has no project, and value() adds no entry to the map.
QString QuillmereAnalyticsManager::currentToken() const { return projectTokens.value(environment); }

}  // namespace Quillmere::Analytics
