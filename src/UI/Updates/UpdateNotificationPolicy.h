#pragma once

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

class QSettings;

// When the window tells the user of an update without nagging: a critical update at once; a background report
// as a tray notice, repeated every 12, 6 and then 2 hours while ignored, from the fourth notice on as the
// reminder dialog whose snooze silences the version for days; nothing while the helper starts (replayed
// later). The state of the version last told about survives restarts in the settings store.
class UpdateNotificationPolicy {
public:
    enum class Action { None, Defer, CriticalDialog, Notice, ReminderDialog };

    struct Deferred {
        QString version;
        bool critical = false;
    };

    using Clock = std::function<QDateTime()>;

    UpdateNotificationPolicy(QSettings& store, Clock now);

    // What to show for one report of the update manager; records what was shown.
    Action onUpdateAvailable(const QString& version, bool isCritical, bool isBackgroundCheck, bool helperStartVisible);
    void snooze(const QString& version, int days);
    // The report held back while the helper started, once.
    std::optional<Deferred> takeDeferred();

    QString lastNotifiedVersion() const { return lastNotifiedVersion_; }
    QDateTime lastNotificationTime() const { return lastNotificationTime_; }
    int dismissCount() const { return dismissCount_; }
    QDateTime snoozedUntil() const { return snoozedUntil_; }

private:
    Action notify(const QString& version, const QDateTime& now);
    void track(const QDateTime& now);
    void load();
    void save();
    int reminderIntervalHours(const QDateTime& now) const;

    QSettings& store_;
    Clock now_;
    std::optional<Deferred> deferred_;
    bool firstCheckSinceLaunch_ = true;
    QString lastNotifiedVersion_;
    QDateTime lastNotificationTime_;
    QDateTime firstNotificationTimeForVersion_;
    int dismissCount_ = 0;
    QDateTime snoozedUntil_;
};
