/*
 * Polls a service until it reports itself stopped, sleeping before each query; false means that a
 * query failed or the limit was reached.
 */
#include "Platform/ServiceStopWait.h"

#include <QString>

#include "Utils/Logger.h"

bool ServiceStopWait::waitUntilStopped(const StatusQuery& query, const Sleep& sleep) {
    // Counts the sleeps asked for, not the time the queries take.
    for (auto waited = std::chrono::milliseconds::zero(); waited < kLimitMs; waited += kPollIntervalMs) {
        sleep(kPollIntervalMs);
        const Status status = query();
        if (!status.queried) {
            Logger::error(QStringLiteral("Failed to query service status while waiting. Error: %1")
                              .arg(QString::fromStdString(status.error)),
                          QString(), 0);
            return false;
        }
        if (status.stopped) return true;
    }
    return false;
}
