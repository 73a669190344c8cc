/*
 * Takes analytics events from the call that reports them to their delivery to Mixpanel, or to disk
 * once sending is given up. trackEvent holds events until the manager is initialized, queueEvent
 * filters and completes them, and processQueuedEvents groups the queue by project token for
 * sendBatch. handleBatchReply then removes what was delivered, puts what deserves another try in
 * failedEvents with a growing delay, and passes the rest to giveUp. Events are looked up in these
 * lists by value, so an event's JSON must stay unchanged once it is queued.
 */
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <QUuid>
#include <algorithm>
#include <map>
#include <utility>

#include "Analytics/AnalyticsPlatform.h"
#include "Analytics/QuillmereAnalyticsManager.h"
#include "Signalling/LinkClock.h"
#include "Utils/Logger.h"

namespace Quillmere::Analytics {

namespace {

constexpr int kFirstRetryDelayMs = 2000;
constexpr int kMaxRetryDelayMs = 60000;

QString tokenOf(const QJsonObject& event) { return event.value("properties").toObject().value("token").toString(); }

// Qt reports HTTP 400, 401, 403 and 404 as the four listed errors, and sending the same batch
// again would not change such an answer. Whatever else goes wrong, such as a lost connection, a
// transfer timeout or a 5xx status, counts as temporary.
bool isRetryable(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::ContentAccessDenied:
        case QNetworkReply::ContentNotFoundError:
        case QNetworkReply::AuthenticationRequiredError:
        case QNetworkReply::ProtocolInvalidOperationError:
            return false;
        default:
            return true;
    }
}

}  // namespace

// Local time to the second, without an offset; the event's $timezone property is what places it.
QString QuillmereAnalyticsManager::nowText() { return QDateTime::currentDateTime().toString(Qt::ISODate); }

QString QuillmereAnalyticsManager::eventInsertId(const QJsonObject& event) {
    return event.value("properties").toObject().value("$insert_id").toString();
}

// The fresh $insert_id makes every event unique, even two with the same name and properties in the
// same second. The value comparisons in the queues, the retryAttempts keys and Mixpanel's own
// deduplication all depend on it, so this must run once per event and not again for a retry.
QJsonObject QuillmereAnalyticsManager::commonProperties(const QString& token, const QString& happenedAt) const {
    QJsonObject common{{"environment", environmentToString(environment)},
                       {"sessionId", sessionId},
                       {"operationMode", operationModeToString(operationMode)},
                       {"timestamp", happenedAt},
                       {"$os", Platform::osName()},
                       {"$os_version", Platform::osVersion()},
                       {"$app_version_string", Platform::appVersion()},
                       {"updateChannel", Platform::updateChannel()},
                       {"$locale", Platform::localeName()},
                       {"deviceModel", Platform::deviceModel()},
                       {"deviceType", Platform::deviceType()},
                       {"architecture", Platform::architecture()},
                       {"buildAbi", Platform::buildAbi()},
                       {"$timezone", Platform::timeZoneId()},
                       {"$insert_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                       {"token", token}};
    // Without a signed-in user both keys are left out rather than sent empty, which would lump
    // unrelated events under one blank identity.
    if (!userId.isEmpty()) {
        common.insert("userId", userId);
        common.insert("distinct_id", userId);
    }
    if (!userEmail.isEmpty()) common.insert("userEmail", userEmail);
    return common;
}

void QuillmereAnalyticsManager::trackEvent(const QString& eventName, const QJsonObject& properties) {
    // The first update check starts with the window, before the run's analytics does.
    if (!initialized) {
        // Holding is bounded too: at the limit the oldest held event makes room for the new one.
        if (heldEvents.size() >= kQueueLimit) heldEvents.removeFirst();
        // The time is taken now, so that an event released later still carries the moment it
        // happened.
        heldEvents.append({eventName, properties, nowText()});
        return;
    }
    queueEvent(eventName, properties, nowText());
}

void QuillmereAnalyticsManager::trackHeldEvents() {
    // The member is emptied before the loop, so a second call finds nothing to queue twice. The
    // events go straight to queueEvent, which means consent and sampling are judged at release and
    // not when they were held.
    const QList<HeldEvent> held = std::exchange(heldEvents, {});
    for (const HeldEvent& event : held) queueEvent(event.name, event.properties, event.happenedAt);
}

void QuillmereAnalyticsManager::queueEvent(const QString& eventName, const QJsonObject& properties,
                                           const QString& happenedAt) {
    // Without an endpoint nothing could ever leave, so nothing is kept either.
    if (!enabled || !userConsent || apiBaseUrl.isEmpty()) return;
    // A rate of 1.0 skips the draw altogether. At 0.25 a draw of 0.6 drops the event and one of
    // 0.1 keeps it, so about a quarter get through.
    if (samplingRate < 1.0 && QRandomGenerator::global()->generateDouble() > samplingRate) return;
    // The token is written into the event here, and later grouping reads it from there, so a
    // queued event stays with the project it was recorded for.
    const QString token = currentToken();
    if (token.isEmpty()) {
        Logger::warning(
            QStringLiteral("QuillmereAnalyticsManager: No Mixpanel project ID configured for environment: %1")
                .arg(environmentToString(environment)),
            QString(), 0);
        return;
    }
    QJsonObject merged = properties;
    const QJsonObject common = commonProperties(token, happenedAt);
    // Common properties go in last and win over a caller's property of the same name, which keeps
    // token and $insert_id reliable for the code that reads them back.
    for (auto it = common.begin(); it != common.end(); ++it) merged.insert(it.key(), it.value());
    if (eventQueue.size() >= kQueueLimit) {
        // Leaves room for exactly one more event: a queue at the limit loses 1, and one that is 3
        // over the limit loses 4, so the append below ends at kQueueLimit.
        const qsizetype excess = eventQueue.size() - (kQueueLimit - 1);
        Logger::warning(
            QStringLiteral("QuillmereAnalyticsManager: Event queue full, removing %1 oldest events").arg(excess),
            QString(), 0);
        eventQueue.remove(0, excess);
    }
    eventQueue.append(QJsonObject{{"event", eventName}, {"properties", merged}});
    Logger::debug(QStringLiteral("QuillmereAnalyticsManager: [%1] Queued event '%2' for project %3 (queue size: %4)")
                      .arg(environmentToString(environment), eventName, token)
                      .arg(eventQueue.size()),
                  QString(), 0);
}

// Events stay in eventQueue until their reply arrives; inFlightEvents is what stops an overlapping
// call from sending them a second time.
void QuillmereAnalyticsManager::processQueuedEvents() {
    if (eventQueue.isEmpty() || apiBaseUrl.isEmpty()) return;
    Logger::debug(QStringLiteral("QuillmereAnalyticsManager: Processing %1 queued events").arg(eventQueue.size()),
                  QString(), 0);
    // One request carries one project's events, so the queue is split by token first. Each event
    // is marked as in flight before its group is sent.
    std::map<QString, QJsonArray> groups;
    for (const QJsonObject& event : std::as_const(eventQueue)) {
        if (inFlightEvents.contains(event)) continue;
        const QString token = tokenOf(event);
        if (token.isEmpty()) continue;
        groups[token].append(event);
        inFlightEvents.append(event);
    }
    for (const auto& [token, events] : groups) sendBatch(token, events, false);
}

void QuillmereAnalyticsManager::sendBatch(const QString& token, const QJsonArray& events, bool isRetry) {
    if (events.isEmpty()) return;
    if (events.size() > kBatchSize) {
        // Each slice is within the limit, so the recursion goes one level deep: kBatchSize + 1
        // events become one full post and one with a single event. Every slice has its own reply
        // and can fail or succeed without the others.
        for (qsizetype start = 0; start < events.size(); start += kBatchSize) {
            QJsonArray slice;
            for (qsizetype i = start; i < qMin(start + kBatchSize, events.size()); ++i) slice.append(events.at(i));
            sendBatch(token, slice, isRetry);
        }
        return;
    }
    QUrl url(apiBaseUrl + QStringLiteral("/track"), QUrl::TolerantMode);
    url.setQuery(QUrlQuery{{"ip", "1"}});
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("QuillmereVPN/1.0"));
    request.setRawHeader("Connection", "close");
    // A timed-out transfer ends with an error that isRetryable does not list, so a stalled batch
    // is tried again.
    request.setTransferTimeout(kTransferTimeoutMs);
    const QByteArray batch = QJsonDocument(events).toJson(QJsonDocument::Compact);
    // Base64 may contain +, / and =, which have meanings of their own in a form body, hence the
    // percent-encoding on top.
    const QByteArray body = "data=" + QUrl::toPercentEncoding(QString::fromLatin1(batch.toBase64()));
    QNetworkReply* reply = networkManager->post(request, body);
    // The lambda keeps its own copies of token and events, because the caller's are gone when the
    // reply finishes. With this as context it is not called after the manager is destroyed.
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, token, events, isRetry] { handleBatchReply(reply, token, events, isRetry); });
    Logger::debug(QStringLiteral("QuillmereAnalyticsManager: %1 batch of %2 events to Mixpanel project %3")
                      .arg(isRetry ? QStringLiteral("Retrying") : QStringLiteral("Sending"))
                      .arg(events.size())
                      .arg(token),
                  QString(), 0);
}

void QuillmereAnalyticsManager::handleBatchReply(QNetworkReply* reply, const QString& token, const QJsonArray& events,
                                                 bool isRetry) {
    Q_UNUSED(isRetry);
    reply->deleteLater();
    // The marks are cleared on success and failure alike, before any early return; an event left
    // marked would be skipped by processQueuedEvents from then on.
    for (const QJsonValue& event : events) inFlightEvents.removeAll(event.toObject());
    // quit() only asks the waiting loop to end, so the rest of this handler still runs before the
    // wait returns.
    if (shutdownWait && inFlightEvents.isEmpty()) shutdownWait->quit();
    if (reply->error() == QNetworkReply::NoError) {
        Logger::info(QStringLiteral("QuillmereAnalyticsManager: Successfully sent %1 events to Mixpanel project %2")
                         .arg(events.size())
                         .arg(token),
                     QString(), 0);
        for (const QJsonValue& event : events) {
            eventQueue.removeAll(event.toObject());
            retryAttempts.remove(eventInsertId(event.toObject()));
        }
        return;
    }
    // Analytics switched off while the batch was under way: what failed is not kept for later.
    if (!userConsent) {
        for (const QJsonValue& event : events) retryAttempts.remove(eventInsertId(event.toObject()));
        return;
    }
    const bool retryable = isRetryable(reply->error());
    Logger::warning(QStringLiteral("QuillmereAnalyticsManager: Failed to send %1 events to Mixpanel project %2: %3 "
                                   "(retryable: %4)")
                        .arg(events.size())
                        .arg(token, reply->errorString(), retryable ? QStringLiteral("yes") : QStringLiteral("no")),
                    QString(), 0);
    QJsonArray retry;
    QJsonArray given;
    // The event that has failed most often sets the delay for the whole batch.
    int highest = 0;
    for (const QJsonValue& value : events) {
        const QJsonObject event = value.toObject();
        const QString id = eventInsertId(event);
        // Counts the send that has just failed, so kMaxSends is the total number of sends
        // including the first one.
        const int sends = retryAttempts.value(id, 0) + 1;
        if (retryable && sends < kMaxSends) {
            retryAttempts.insert(id, sends);
            retry.append(event);
            highest = qMax(highest, sends);
        } else {
            retryAttempts.remove(id);
            given.append(event);
        }
        // From here failedEvents or givenUpEvents holds the event; left in eventQueue, it would
        // also go out with the next normal batch.
        eventQueue.removeAll(event);
    }
    if (!retry.isEmpty()) {
        for (const QJsonValue& event : std::as_const(retry)) addFailed(event.toObject());
        // The delay doubles with each failure up to the cap: 2000 ms after the first, 4000 after
        // the second, 32000 after the fifth, and 60000 instead of 64000 after the sixth.
        const int delay = qMin(kFirstRetryDelayMs << (highest - 1), kMaxRetryDelayMs);
        Logger::info(QStringLiteral("QuillmereAnalyticsManager: Scheduling retry of %1 events (attempt %2/%3) in %4ms")
                         .arg(retry.size())
                         .arg(highest + 1)
                         .arg(kMaxSends)
                         .arg(delay),
                     QString(), 0);
        scheduleRetry(delay);
    }
    if (!given.isEmpty()) giveUp(given, retryable);
}

// Adds an event once, and at the limit drops the oldest along with its retry count, so that
// retryAttempts does not keep entries for events that are gone.
void QuillmereAnalyticsManager::addFailed(const QJsonObject& event) {
    if (failedEvents.contains(event)) return;
    if (failedEvents.size() >= kFailedLimit) {
        Logger::warning(QStringLiteral("QuillmereAnalyticsManager: Failed events queue full, removing oldest event"),
                        QString(), 0);
        retryAttempts.remove(eventInsertId(failedEvents.takeFirst()));
    }
    failedEvents.append(event);
}

void QuillmereAnalyticsManager::scheduleRetry(int delayMs) {
    // One timer serves all failed batches, and the earlier deadline wins: with 1500 ms left a
    // request for 4000 changes nothing, while with 30000 left a request for 2000 restarts it.
    if (retryTimer->isActive() && retryTimer->remainingTime() <= delayMs) return;
    retryTimer->start(delayMs);
}

// Moves events out of the retry cycle into the bounded givenUpEvents list, then persists once for
// the whole batch. The retryable flag only chooses the reason in the log.
void QuillmereAnalyticsManager::giveUp(const QJsonArray& events, bool retryable) {
    Logger::error(
        QStringLiteral("QuillmereAnalyticsManager: Giving up on %1 events (%2), persisting to disk")
            .arg(events.size())
            .arg(retryable ? QStringLiteral("%1 failed sends").arg(kMaxSends) : QStringLiteral("not retryable")),
        QString(), 0);
    for (const QJsonValue& value : events) {
        const QJsonObject event = value.toObject();
        failedEvents.removeAll(event);
        if (givenUpEvents.contains(event)) continue;
        if (givenUpEvents.size() >= kFailedLimit) givenUpEvents.removeFirst();
        givenUpEvents.append(event);
    }
    persistFailedEvents(false);
}

void QuillmereAnalyticsManager::retryFailedEvents() {
    if (failedEvents.isEmpty() || apiBaseUrl.isEmpty()) return;
    Logger::info(QStringLiteral("QuillmereAnalyticsManager: Retrying %1 failed events").arg(failedEvents.size()),
                 QString(), 0);
    std::map<QString, QJsonArray> groups;
    for (const QJsonObject& event : std::as_const(failedEvents)) {
        const QString token = tokenOf(event);
        if (!token.isEmpty()) groups[token].append(event);
    }
    // Cleared before sending, since the groups hold copies and a batch that fails again puts its
    // events back through addFailed.
    failedEvents.clear();
    for (const auto& [token, events] : groups) sendBatch(token, events, true);
}

}  // namespace Quillmere::Analytics
