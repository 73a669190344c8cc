#include "Analytics/QuillmereAnalyticsManager.h"
#include "Signalling/LinkClock.h"
#include "Utils/Logger.h"

namespace Quillmere::Analytics {

void QuillmereAnalyticsManager::trackApplicationStarted(OperationMode mode, bool firstStart) {
    operationMode = mode;
    Logger::info(QStringLiteral("QuillmereAnalyticsManager: Application started in %1 mode (first start: %2)")
                     .arg(operationModeToString(mode))
                     .arg(firstStart ? 1 : 0),
                 QString(), 0);
    trackEvent(QStringLiteral("application_started"),
               {{"firstStart", firstStart}, {"startTime", sessionStartTime.toString(Qt::ISODate)}});
}

void QuillmereAnalyticsManager::trackApplicationEnded() {
    const QDateTime end = now();
    const auto durationMs = static_cast<qint32>(sessionStartTime.msecsTo(end));
    Logger::info(QStringLiteral("QuillmereAnalyticsManager: Application ended after %1ms").arg(durationMs), QString(),
                 0);
    trackEvent(QStringLiteral("application_ended"),
               {{"endTime", end.toString(Qt::ISODate)}, {"sessionDurationMs", durationMs}});
}

}  // namespace Quillmere::Analytics
