/*
 * Turns each update report into one answer, from nothing to a dialog, and keeps the record that
 * paces the next one. A report falls through a chain of early returns, so the order of the checks
 * is the order of their priority. The answers that show a notice or reminder come from notify(),
 * which counts them and saves the whole state; a new version passes through track() first, so that
 * its count and phases start afresh. The constructor loads that state, while the deferred report
 * and the first-check flag live in memory and start anew with each launch.
 */
#include "UI/Updates/UpdateNotificationPolicy.h"

#include <QSettings>

#include "Utils/Logger.h"

namespace {

constexpr int kNoticesBeforeReminder = 3;
constexpr qint64 kSecondsPerHour = 3600;
constexpr qint64 kFirstPhaseSeconds = 172800;   // 48 hours of reminders every 12 hours
constexpr qint64 kSecondPhaseSeconds = 345600;  // then up to 96 hours every 6, then every 2

const char* const kLastNotifiedVersion = "update/lastNotifiedVersion";
const char* const kLastNotificationTime = "update/lastNotificationTime";
const char* const kFirstNotificationTime = "update/firstNotificationTimeForVersion";
const char* const kDismissCount = "update/dismissCount";
const char* const kSnoozedUntil = "update/snoozedUntil";

void info(const QString& message) { Logger::info(message, __FILE__, __LINE__); }

const char* yesNo(bool value) { return value ? "YES" : "NO"; }

}  // namespace

UpdateNotificationPolicy::UpdateNotificationPolicy(QSettings& store, Clock now) : store_(store), now_(std::move(now)) {
    load();
}

UpdateNotificationPolicy::Action UpdateNotificationPolicy::onUpdateAvailable(const QString& version, bool isCritical,
                                                                             bool isBackgroundCheck,
                                                                             bool helperStartVisible) {
    info(QStringLiteral("Update check found version %1 (Critical: %2, Background: %3)")
             .arg(version, yesNo(isCritical), yesNo(isBackgroundCheck)));
    // Stands before the other checks, so neither a snooze nor a visible helper start holds it
    // back. Nothing is recorded, and the pacing of ordinary notices stays as it was.
    if (isCritical) {
        Logger::warning(QStringLiteral("Critical update detected - showing mandatory update dialog"), __FILE__,
                        __LINE__);
        return Action::CriticalDialog;
    }
    if (!isBackgroundCheck) {
        info(QStringLiteral("Manual update check - no notification shown"));
        return Action::None;
    }
    if (helperStartVisible) {
        info(QStringLiteral("Deferring non-critical update popup while helper initialization is visible for version %1")
                 .arg(version));
        // A later report overwrites the one held. The first-check flag is left set, so the next
        // report to get past the snooze still counts as the first after launch.
        deferred_ = Deferred{version, false};
        return Action::Defer;
    }
    const QDateTime now = now_();
    // A snooze covers the version last notified; another version gets through before the time is
    // up. Tested ahead of the first-check branch, so a restart does not end a snooze.
    if (snoozedUntil_.isValid() && now < snoozedUntil_ && version == lastNotifiedVersion_) {
        info(QStringLiteral("Update snoozed until %1 — skipping notification for %2")
                 .arg(snoozedUntil_.toString(Qt::ISODate), version));
        return Action::None;
    }
    if (firstCheckSinceLaunch_) {
        firstCheckSinceLaunch_ = false;
        // Must run before notify(), which overwrites the version compared here. The same version
        // keeps its count and may get the reminder dialog straight after launch.
        if (version != lastNotifiedVersion_) track(now);
        info(QStringLiteral("First update check after launch — notifying for version %1").arg(version));
        return notify(version, now);
    }
    if (version == lastNotifiedVersion_) {
        // A notice whose time was lost cannot be paced; the version stays silent until another one comes.
        if (!lastNotificationTime_.isValid()) return Action::None;
        const int interval = reminderIntervalHours(now);
        // Whole hours, rounded down: 11 h 59 min gives 11, which is below 12 and still waits.
        const qint64 elapsed = lastNotificationTime_.secsTo(now) / kSecondsPerHour;
        if (elapsed < interval) {
            info(QStringLiteral("Skipping notification for version %1 (%2h since last, next at %3h)")
                     .arg(version)
                     .arg(elapsed)
                     .arg(interval));
            return Action::None;
        }
        info(QStringLiteral("Escalating reminder for version %1 (%2h since last, interval: %3h)")
                 .arg(version)
                 .arg(elapsed)
                 .arg(interval));
        return notify(version, now);
    }
    info(QStringLiteral("New version detected: %1 (previous: %2)").arg(version, lastNotifiedVersion_));
    track(now);
    return notify(version, now);
}

int UpdateNotificationPolicy::reminderIntervalHours(const QDateTime& now) const {
    // Counted from the version's first notice, not its last: 47 hours give 12, exactly 48 give 6,
    // and 96 or more give 2. An unknown first time counts as zero and gives 12.
    const qint64 sinceFirst =
        firstNotificationTimeForVersion_.isValid() ? firstNotificationTimeForVersion_.secsTo(now) : 0;
    if (sinceFirst < kFirstPhaseSeconds) return 12;
    if (sinceFirst < kSecondPhaseSeconds) return 6;
    return 2;
}

// Changes memory only; the notify() that follows sets the version and saves.
void UpdateNotificationPolicy::track(const QDateTime& now) {
    firstNotificationTimeForVersion_ = now;
    dismissCount_ = 0;
    snoozedUntil_ = QDateTime();
}

UpdateNotificationPolicy::Action UpdateNotificationPolicy::notify(const QString& version, const QDateTime& now) {
    ++dismissCount_;
    Action action = Action::Notice;
    // The count already includes this notice: the first three stay plain, the fourth makes 4 > 3
    // and turns into the dialog, as do later ones until snooze() or track() resets the count.
    if (dismissCount_ > kNoticesBeforeReminder) {
        info(
            QStringLiteral("Update dismissed %1 times — showing snooze dialog for %2").arg(dismissCount_).arg(version));
        action = Action::ReminderDialog;
    }
    lastNotifiedVersion_ = version;
    lastNotificationTime_ = now;
    save();
    info(QStringLiteral("Notified user about version %1 (dismiss count: %2)").arg(version).arg(dismissCount_));
    return action;
}

void UpdateNotificationPolicy::snooze(const QString& version, int days) {
    snoozedUntil_ = now_().addDays(days);
    // The next notice after the snooze counts as 1 and is a plain one again. The first notice time
    // stays, so the interval goes on shrinking with the version's age.
    dismissCount_ = 0;
    save();
    info(QStringLiteral("User snoozed update %1 for %2 day(s) — until %3")
             .arg(version)
             .arg(days)
             .arg(snoozedUntil_.toString(Qt::ISODate)));
}

std::optional<UpdateNotificationPolicy::Deferred> UpdateNotificationPolicy::takeDeferred() {
    // Reads and empties in one step, so a report cannot be replayed twice.
    return std::exchange(deferred_, std::nullopt);
}

void UpdateNotificationPolicy::load() {
    lastNotifiedVersion_ = store_.value(kLastNotifiedVersion).toString();
    lastNotificationTime_ = store_.value(kLastNotificationTime).toDateTime();
    firstNotificationTimeForVersion_ = store_.value(kFirstNotificationTime).toDateTime();
    dismissCount_ = store_.value(kDismissCount, 0).toInt();
    snoozedUntil_ = store_.value(kSnoozedUntil).toDateTime();
}

void UpdateNotificationPolicy::save() {
    store_.setValue(kLastNotifiedVersion, lastNotifiedVersion_);
    store_.setValue(kLastNotificationTime, lastNotificationTime_);
    store_.setValue(kFirstNotificationTime, firstNotificationTimeForVersion_);
    store_.setValue(kDismissCount, dismissCount_);
    store_.setValue(kSnoozedUntil, snoozedUntil_);
}
