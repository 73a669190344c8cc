#pragma once

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <functional>

#include "MultipartForm.h"
#include "ServiceSettings.h"
#include "ServiceState.h"

namespace DevService {

// Support log packages: stored under names the service makes, never the uploaded file name, with a
// size limit, and a count limit and a byte quota per user. A user's quota is at most a share of the
// disk quota of all reports. A slice of the disk quota is kept for accounts holding nothing. A report that finds
// the store full takes the room of the reports of the networks that hold the most, oldest first, so that a few
// accounts or networks cannot fill it for everybody else. An account's newest report (for kNewestKeptSeconds) and
// a report younger than the minimum age go only for their own account's upload, but only while they are small and
// the protected reports of their network, of each place around it and of the whole store stay within their totals:
// a handful of networks, or many networks of one holder, cannot keep the store shut.
class LogReportStore {
public:
    enum class Outcome { Stored, Invalid, TooLarge, TooMany, AccountFull, Unavailable, Failed };

    // One account's reports take at most this fraction of the disk quota: four accounts fill it.
    static constexpr qint64 kAccountsPerDiskQuota = 4;

    static constexpr qint64 kNewestKeptSeconds = 30LL * 24 * 3600;
    // Accounts that hold reports fill the disk quota up to all but this fraction of it.
    static constexpr qint64 kEmptyAccountsSliceDivisor = 8;
    // A newest or young report is protected only up to this fraction of the disk quota, and a network's
    // protected reports together up to kProtectedPerNetworkDivisor of it, each place around it (an IPv4 /16; an
    // IPv6 /48, then /32) twice what the one inside it may.
    static constexpr qint64 kProtectedReportDivisor = 64;
    static constexpr qint64 kProtectedPerNetworkDivisor = 32;
    // All protected reports together stay within this fraction of the disk quota, well below what accounts holding
    // reports may fill, so that a returning account always finds reports that may go. Past it, the place that
    // protects the most gives way first.
    static constexpr qint64 kProtectedTotalDivisor = 2;
    // Uploads refused for want of room this long are logged for the operator, and again as often while it lasts.
    static constexpr qint64 kLastingRefusalSeconds = 600;

    // nowSeconds: the clock a report's age is counted by.
    LogReportStore(ServiceState& state, const ServiceSettings& settings,
                   std::function<qint64()> nowSeconds = &QDateTime::currentSecsSinceEpoch);

    // On any thread: a form's zip written under a new name in the directory and synced to disk, its record
    // filled in but not kept yet. Nothing of the store's is touched.
    static Outcome write(const MultipartForm& form, qint64 limitBytes, const QString& directory, ReportRecord& report);
    // The written report (its network filled in) kept for the user, or removed when the user's quota or the store
    // has no room for it.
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
    // The ids of the reports that go only for their own account's upload now.
    QSet<QString> protectedReports() const;

private:
    // Removes reports until bytes more of the user (from this network) fit the disk quota; false, and nothing removed,
    // when they cannot.
    bool makeRoom(const QString& userId, const QString& network, qint64 bytes);
    // A refusal for want of room, logged once it has lasted.
    void noteRefusal(bool refused);

    ServiceState& state_;
    const ServiceSettings& settings_;
    std::function<qint64()> nowSeconds_;
    bool unavailable_ = false;
    qint64 limitOverride_ = 0;
    qint64 refusedSince_ = -1;  // when the current run of refusals for want of room began; -1: none
    qint64 refusalLogged_ = -1;
};

}  // namespace DevService
