#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>
#include <memory>

#include "Analytics/AnalyticsTypes.h"
#include "Analytics/ConnectionRecords.h"
#include "Connection/IHealthAnalytics.h"

class LinkClock;
class LinkTimer;
class QNetworkAccessManager;
class QNetworkReply;
class QEventLoop;

namespace Quillmere::Analytics {

// Product analytics of the program: consent and environment, the event queue delivered in batches to the
// deployment's analytics endpoint with retries, the events that could not be sent kept on disk for the next
// run, and the user profile updates. Lives on the GUI thread.
class QuillmereAnalyticsManager : public QObject, public IHealthAnalytics {
    Q_OBJECT

public:
    static constexpr int kQueueIntervalMs = 5000;
    static constexpr int kCleanupIntervalMs = 1800000;
    static constexpr int kBatchSize = 50;
    static constexpr int kQueueLimit = 1000;
    static constexpr int kFailedLimit = 500;
    static constexpr int kMaxSends = 5;
    static constexpr int kShutdownWaitMs = 3000;
    static constexpr int kTransferTimeoutMs = 30000;

    static QuillmereAnalyticsManager& instance();

    // The clock runs the queue, clean-up and retry timers; it must outlive the manager.
    explicit QuillmereAnalyticsManager(LinkClock& clock, QObject* parent = nullptr);
    ~QuillmereAnalyticsManager() override;

    void initialize();
    void configureProjects(const QString& production, const QString& staging, const QString& development,
                           const QString& local);
    void detectEnvironment();
    void setEnvironment(Environment value);
    void setEnvironmentFromBackend(const QString& backend);
    void environmentFromEndpoint(const QString& url);
    void setUserContext(const QString& id, const QString& email);
    // Revoking it drops everything not yet sent, queued or kept on disk by this or an earlier run.
    void setUserConsent(bool consent);
    void setEnabled(bool value);
    void setSamplingRate(double rate);
    // The analytics endpoint's origin; empty: nothing is queued or sent, and that is logged once here.
    void setApiEndpoint(const QString& url);
    // Sends what is queued, waits a short while for the answers and keeps on disk what is still unsent.
    void shutdown();

    // Before initialize, the run's consent, endpoint, project and environment are not known yet: an event is held,
    // with the time it happened, until trackHeldEvents.
    void trackEvent(const QString& eventName, const QJsonObject& properties);
    // Tracks the events held from before initialize, now that the run's analytics is configured.
    void trackHeldEvents();
    void trackApplicationStarted(OperationMode mode, bool firstStart);
    void trackApplicationEnded();
    void trackVpnSessionEnded(const QString& serverId, const QString& serverName, qint64 sessionDurationMs,
                              bool userInitiated, bool isProxy, bool disconnectSuccess, const QString& clientId,
                              const QJsonObject& sessionStats);
    void trackConnectionDnsCheck(const QString& connectionId, ConnectionPhase phase, bool answered,
                                 const QString& result, qint64 lookupMs, bool stillConnected);
    void trackPreferenceChange(const QString& preferenceName, const QVariant& oldValue, const QVariant& newValue);
    void trackModeSwitched(OperationMode oldMode, OperationMode newMode);
    void trackScreenView(const QString& screenName, const QString& fromScreen);
    void trackButtonClick(const QString& buttonName, const QString& screenName, const QVariantMap& extra = {});
    void trackToggleAction(const QString& toggleName, bool newState, const QString& screenName);
    // An empty result is left out.
    void trackDialogInteraction(const QString& dialogName, const QString& action, const QString& result);
    void trackFormSubmission(const QString& formName, const QString& screenName, bool successful);
    void trackMenuAction(const QString& actionName, const QString& menuName);
    // A negative count is left out.
    void trackSearchAction(const QString& query, const QString& screenName, qint32 resultCount);
    void trackFeatureUsed(const QString& feature, const QVariantMap& extra = {});

    // The health of the devices connected to this server; an empty address and negative or NaN measurements are
    // left out.
    void trackConnectionDegraded(const QString& connectionId, const QString& fromState, const QString& toState,
                                 const QString& serverIP) override;
    void trackConnectionHealthFailure(const QString& connectionId, qint32 consecutiveFailedChecks,
                                      qint32 maxFailedChecks, const QString& previousState, qint64 bytesSent,
                                      qint64 bytesReceived, const QString& serverIP, double lastLatencyMs,
                                      double timeSinceLastCheckSeconds) override;
    void trackConnectionRecovered(const QString& connectionId, const QString& fromState, const QString& toState,
                                  const QString& serverIP) override;
    void trackConnectionHealthRestored(const QString& connectionId, const QString& previousState,
                                       const QString& currentState, const QString& serverIP,
                                       double lastLatencyMs) override;

    // The update manager's checks, downloads and installs, and the update dialog's and banner's choices.
    void trackUpdateCheckStarted(const QString& checkType, const QString& triggeredFrom);
    void trackUpdateAvailable(const QString& availableVersion, bool isCritical, const QString& checkType,
                              const QString& currentVersion);
    void trackNoUpdateAvailable(const QString& checkType, const QString& currentVersion);
    void trackUpdateDownloadStarted(const QString& version, const QString& initiatedFrom);
    void trackUpdateDownloadCompleted(const QString& version, qint64 durationMs, qint64 fileSizeBytes);
    void trackUpdateDownloadFailed(const QString& version, const QString& errorReason, qint64 durationMs);
    void trackUpdateDownloadCancelled(const QString& version, qint32 percentageComplete);
    void trackUpdateInstallStarted(const QString& version, const QString& fromState);
    void trackUpdateFailed(const QString& version, const QString& phase, const QString& errorReason);
    void trackUpdateDialogAction(const QString& action, const QString& version, const QVariantMap& extra = {});

    // Connection attempts and the local quality records of connections.
    static constexpr int kQualityRecordLimit = 100;
    static constexpr qint64 kQualityMaxAgeSeconds = 3600;
    static constexpr qint64 kStunCacheSeconds = 86400;
    QString startConnectionAttempt(const QString& serverId, const QString& clientId);
    void completeConnectionAttempt(const QString& connectionId, bool successful, ConnectionPhase finalPhase,
                                   const QString& failureReason);
    void updateConnectionQuality(const QString& connectionId, qint64 rxBytes, qint64 txBytes, qint32 latencyMs,
                                 const QDateTime& lastHandshake);
    void recordDisconnection(const QString& connectionId);
    void recordReconnection(const QString& connectionId);
    // Quality stays on this device: the call only notes it in the log, and only with consent.
    void recordConnectionQuality(const QString& tunnelId, const ConnectionQualityMetrics& quality);
    void trackDebugSettingsUpdated(bool skipLocalNetwork, bool skipPublicIP, bool skipNATTraversal,
                                   bool skipProxyFallback);
    void cacheStunData(const QString& externalIp, const QString& natType);
    QString cachedExternalIp() const;
    QString cachedNatType() const;
    const QMap<QString, ConnectionMetrics>& connectionAttempts() const { return connectionMetrics; }
    const QMap<QString, ConnectionQualityMetrics>& qualityRecords() const { return connectionQuality; }

    Environment currentEnvironment() const { return environment; }
    QString currentSessionId() const { return sessionId; }
    bool userConsentGiven() const { return userConsent; }
    bool analyticsEnabled() const { return enabled; }
    double currentSamplingRate() const { return samplingRate; }
    OperationMode currentOperationMode() const { return operationMode; }
    void setOperationMode(OperationMode mode) { operationMode = mode; }
    QDateTime sessionStarted() const { return sessionStartTime; }
    qsizetype queuedCount() const { return eventQueue.size(); }
    qsizetype inFlightCount() const { return inFlightEvents.size(); }
    qsizetype failedCount() const { return failedEvents.size(); }
    static QString failedEventsFilePath();
    static QString eventInsertId(const QJsonObject& event);

private slots:
    void processQueuedEvents();
    void cleanupOldConnections();
    void retryFailedEvents();

private:
    QDateTime now() const;
    // The event and profile times: the wall clock, as the service reads them.
    static QString nowText();
    QString cachedStunValue(const QString& key) const;
    static void addEntries(QJsonObject& properties, const QVariantMap& extra);
    ConnectionQualityMetrics& qualityRecord(const QString& connectionId);
    QString currentToken() const;
    QJsonObject commonProperties(const QString& token, const QString& happenedAt) const;
    void queueEvent(const QString& eventName, const QJsonObject& properties, const QString& happenedAt);
    void sendBatch(const QString& token, const QJsonArray& events, bool isRetry);
    void handleBatchReply(QNetworkReply* reply, const QString& token, const QJsonArray& events, bool isRetry);
    void scheduleRetry(int delayMs);
    void addFailed(const QJsonObject& event);
    void discardUnsent();
    void giveUp(const QJsonArray& events, bool retryable);
    void persistFailedEvents(bool withQueued);
    void loadPersistedEvents();
    void sendUserProfile(const QString& token, const QString& id, const QString& email);
    void postProfile(const QString& fragment, const QJsonObject& update, const QString& id, const QString& label);

    QMap<QString, ConnectionMetrics> connectionMetrics;
    QMap<QString, ConnectionQualityMetrics> connectionQuality;
    LinkClock& clock;
    std::unique_ptr<LinkTimer> queueTimer;
    std::unique_ptr<LinkTimer> cleanupTimer;
    std::unique_ptr<LinkTimer> retryTimer;
    bool enabled = true;
    bool userConsent = false;
    double samplingRate = 1.0;
    bool debugSkipLocalNetwork = false;
    bool debugSkipPublicIP = false;
    bool debugSkipNATTraversal = false;
    bool debugSkipProxyFallback = false;
    OperationMode operationMode = OperationMode::Client;
    QDateTime sessionStartTime;
    QString sessionId;
    Environment environment = Environment::Production;
    QString userId;
    QString userEmail;
    QString apiBaseUrl;
    QMap<Environment, QString> projectTokens;
    QNetworkAccessManager* networkManager;
    QList<QJsonObject> eventQueue;
    QList<QJsonObject> failedEvents;
    QList<QJsonObject> inFlightEvents;
    QList<QJsonObject> givenUpEvents;
    QHash<QString, int> retryAttempts;
    bool shutDown = false;
    bool initialized = false;
    struct HeldEvent {
        QString name;
        QJsonObject properties;
        QString happenedAt;
    };
    QList<HeldEvent> heldEvents;
    // While shutdown waits for the answers of the batches under way: ended by the last one.
    QEventLoop* shutdownWait = nullptr;
};

}  // namespace Quillmere::Analytics
