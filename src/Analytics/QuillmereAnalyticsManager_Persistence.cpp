/*
 * Carries undelivered events from one run to the next through a JSON file in the application's
 * data directory. persistFailedEvents merges the in-memory lists into that file, and
 * loadPersistedEvents reads it back into failedEvents, deletes it and starts the retry timer.
 * discardUnsent empties both the memory and the disk when analytics is switched off. All three
 * take the path from failedEventsFilePath, so they work on the same file.
 */
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QUuid>

#include "Analytics/QuillmereAnalyticsManager.h"
#include "Signalling/LinkClock.h"
#include "Utils/Logger.h"

namespace Quillmere::Analytics {

namespace {

// Gives the application a few seconds after loading before the saved events are retried.
constexpr int kLoadedRetryDelayMs = 5000;

// Compares whole events by value, so one held in two lists is written once. The first occurrence
// keeps its place, which puts failed events ahead of those given up and those still queued.
void appendMissing(QJsonArray& combined, const QList<QJsonObject>& events) {
    for (const QJsonObject& event : events)
        if (!combined.contains(event)) combined.append(event);
}

}  // namespace

// Creates the directory before returning the path, since opening a file for writing does not
// create missing folders.
QString QuillmereAnalyticsManager::failedEventsFilePath() {
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(directory);
    return directory + QStringLiteral("/failed_analytics_events.json");
}

// At exit the queue goes to disk too: what the last flush could not deliver is sent by the next run.
void QuillmereAnalyticsManager::persistFailedEvents(bool withQueued) {
    QJsonArray combined;
    appendMissing(combined, failedEvents);
    appendMissing(combined, givenUpEvents);
    if (withQueued) appendMissing(combined, eventQueue);
    const QString path = failedEventsFilePath();
    // With nothing left to save, a file from an earlier save must go, or the next run would load
    // its events again.
    if (combined.isEmpty()) {
        QFile::remove(path);
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        Logger::error(
            QStringLiteral("QuillmereAnalyticsManager: Could not open file for writing failed events: %1").arg(path),
            QString(), 0);
        return;
    }
    const QByteArray content = QJsonDocument(combined).toJson(QJsonDocument::Indented);
    // A short write counts as a failure as well, so the success message appears only when the full
    // length was accepted.
    if (file.write(content) != content.size()) {
        Logger::error(QStringLiteral("QuillmereAnalyticsManager: Could not write failed events to file: %1").arg(path),
                      QString(), 0);
        return;
    }
    Logger::info(
        QStringLiteral("QuillmereAnalyticsManager: Persisted %1 failed events to %2").arg(combined.size()).arg(path),
        QString(), 0);
}

// Analytics switched off: nothing kept is sent later, not even what was recorded before.
void QuillmereAnalyticsManager::discardUnsent() {
    // Counted before the lists are cleared, because the log line below needs the number.
    const qsizetype unsent = eventQueue.size() + failedEvents.size() + givenUpEvents.size();
    eventQueue.clear();
    failedEvents.clear();
    givenUpEvents.clear();
    retryAttempts.clear();
    // Stopped so that a retry already scheduled does not fire for events that no longer exist.
    retryTimer->stop();
    if (unsent > 0)
        Logger::info(
            QStringLiteral("QuillmereAnalyticsManager: Analytics switched off; dropped %1 unsent events").arg(unsent),
            QString(), 0);
    const QString path = failedEventsFilePath();
    // The removal succeeds only if there was a file, so the message is not logged when nothing had
    // been saved.
    if (QFile::remove(path))
        Logger::info(QStringLiteral("QuillmereAnalyticsManager: Analytics switched off; deleted the saved events in %1")
                         .arg(path),
                     QString(), 0);
}

void QuillmereAnalyticsManager::loadPersistedEvents() {
    const QString path = failedEventsFilePath();
    QFile file(path);
    if (!file.exists()) return;
    if (!file.open(QIODevice::ReadOnly)) {
        Logger::warning(QStringLiteral("QuillmereAnalyticsManager: Could not open persisted events file: %1").arg(path),
                        QString(), 0);
        // The file stays on disk here, so a later run can try again. Content that can't be used is
        // deleted instead, as it would fail the same way every time.
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    file.close();
    if (parseError.error != QJsonParseError::NoError) {
        Logger::error(QStringLiteral("QuillmereAnalyticsManager: Could not parse persisted events file: %1")
                          .arg(parseError.errorString()),
                      QString(), 0);
        file.remove();
        return;
    }
    if (!document.isArray()) {
        Logger::error(QStringLiteral("QuillmereAnalyticsManager: Persisted events file is not a JSON array"), QString(),
                      0);
        file.remove();
        return;
    }
    // Loading replaces the list rather than adding to it, so call this before any failure of the
    // current run is recorded.
    failedEvents.clear();
    for (const QJsonValue& value : document.array()) {
        if (!value.isObject()) continue;
        QJsonObject event = value.toObject();
        QJsonObject properties = event.value("properties").toObject();
        // An event saved without an ID gets one now, before its first retry, so later attempts and
        // saves carry the same ID.
        if (!properties.contains("$insert_id")) {
            properties.insert("$insert_id", QUuid::createUuid().toString(QUuid::WithoutBraces));
            // The properties were taken out as a copy, so the change has to be put back into the
            // event.
            event.insert("properties", properties);
        }
        failedEvents.append(event);
    }
    Logger::info(QStringLiteral("QuillmereAnalyticsManager: Loaded %1 persisted failed events from %2")
                     .arg(failedEvents.size())
                     .arg(path),
                 QString(), 0);
    // From here on the events exist only in memory, until persistFailedEvents writes them again.
    file.remove();
    if (!failedEvents.isEmpty()) retryTimer->start(kLoadedRetryDelayMs);
}

}  // namespace Quillmere::Analytics
