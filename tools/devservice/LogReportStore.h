#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <functional>

#include "MultipartForm.h"
#include "ServiceSettings.h"
#include "ServiceState.h"

namespace DevService {

// Support log packages: stored under names the service makes, never the uploaded file name, with a
// size limit, and a count limit and a byte quota per user. A user's quota is at most a share of the
// disk quota of all reports, and a report that finds the disk quota used up takes the room of the oldest
// reports of the whole store that were kept at least the minimum age, so that a few accounts cannot fill it
// for everybody else for good, nor push out what another account just sent. An account's newest report goes
// only for its own upload, or once it is older than kNewestKeptSeconds.
class LogReportStore {
public:
    enum class Outcome { Stored, Invalid, TooLarge, TooMany, AccountFull, Unavailable, Failed };

    // One account's reports take at most this fraction of the disk quota: four accounts fill it.
    static constexpr qint64 kAccountsPerDiskQuota = 4;

    static constexpr qint64 kNewestKeptSeconds = 30LL * 24 * 3600;

    // nowSeconds: the clock a report's age is counted by.
    LogReportStore(ServiceState& state, const ServiceSettings& settings,
                   std::function<qint64()> nowSeconds = &QDateTime::currentSecsSinceEpoch);

    // On any thread: a form's zip written under a new name in the directory and synced to disk, its record
    // filled in but not kept yet. Nothing of the store's is touched.
    static Outcome write(const MultipartForm& form, qint64 limitBytes, const QString& directory, ReportRecord& report);
    // The written report kept for the user, or removed when the user's quota or the store has no room for it.
    Outcome keep(const QString& userId, ReportRecord report);

    // Test switch: answer every upload with 503.
    void setUnavailable(bool unavailable) { unavailable_ = unavailable; }
    // Test switch: a smaller size limit than the settings' one; 0 restores it.
    void setLimitBytes(qint64 bytes) { limitOverride_ = bytes; }
    // Bytes the user may still store.
    qint64 roomLeft(const QString& userId) const;
    qint64 limitBytes() const { return limitOverride_ > 0 ? limitOverride_ : settings_.reportLimitBytes; }
    QString reportsDirectory() const;
    // Where report bodies are written as they arrive; emptied at start of what a stopped service left.
    QString incomingDirectory() const;

private:
    // Removes reports until bytes more of the user fit the disk quota; false, and nothing removed, when they cannot.
    bool makeRoom(const QString& userId, qint64 bytes);
    // Whether a report may go to make room for the user's upload now.
    bool removable(const ReportRecord& report, const QString& userId, const QHash<QString, QString>& newestOf) const;

    ServiceState& state_;
    const ServiceSettings& settings_;
    std::function<qint64()> nowSeconds_;
    bool unavailable_ = false;
    qint64 limitOverride_ = 0;
};

}  // namespace DevService
