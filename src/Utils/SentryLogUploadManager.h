#pragma once

#include <QDateTime>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "Utils/CriticalErrorType.h"
#include "Utils/ICrashReportUploader.h"

// Decides whether a critical error may be reported (a global limit and cooldown, and a cooldown and
// limit per type), then packs the recent logs and sends the report on a thread-pool thread.
class SentryLogUploadManager : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;

    static constexpr int kMaxUploadsPerSession = 10;
    static constexpr qint64 kGlobalCooldownSeconds = 300;
    static constexpr int kFirstUploadLogWindowDays = 1;

    // The process-wide manager uses SentryUploader with the URL from the settings and the system clock.
    SentryLogUploadManager(std::shared_ptr<ICrashReportUploader> uploader, Clock clock, QObject* parent = nullptr);
    ~SentryLogUploadManager() override;

    static SentryLogUploadManager* instance();

    void reportError(CriticalErrorType errorType, const QString& message, const QMap<QString, QString>& context);
    bool forceUpload(CriticalErrorType errorType, const QString& message);
    bool isUploadAllowed(CriticalErrorType errorType);
    void resetSessionCounters();

    static void safeReportError(CriticalErrorType errorType, const QString& message,
                                const QMap<QString, QString>& context);
    static bool isAvailable();
    // The signed-in user every later report names ("user.id", "user.username", "user.email"); all empty: none.
    void setUser(const QString& id, const QString& email, const QString& name);

signals:
    void uploadStarted(CriticalErrorType errorType);
    void uploadCompleted(CriticalErrorType errorType, bool success);
    void uploadFailed(CriticalErrorType errorType, QString error);

private:
    // A report holds its throttle slot from acceptance on, so that reports arriving while it uploads are
    // measured against it; a failed upload gives the slot back.
    struct SlotReservation {
        QString typeName;
        QDateTime takenAt;
        QDateTime previousLastUploadTime;
        QDateTime previousTypeLastUpload;
    };

    bool passesThrottles(const QString& typeName, const ThrottleConfig& throttle, const QDateTime& now) const;
    SlotReservation takeSlot(const QString& typeName, const QDateTime& now);
    void giveBackSlot(const SlotReservation& reservation);
    void settleUpload(CriticalErrorType errorType, const SlotReservation& reservation, bool succeeded);
    bool performUpload(CriticalErrorType errorType, const QString& message, const QMap<QString, QString>& context,
                       const SlotReservation& reservation);
    void runQueuedUpload(CriticalErrorType errorType, const QString& message, const QMap<QString, QString>& context,
                         const SlotReservation& reservation);
    void loadState();
    void saveState();

    QDateTime lastUploadTime;
    int uploadsThisSession = 0;
    QMap<QString, QDateTime> errorTypeLastUpload;
    QMap<QString, int> errorTypeSessionCounts;
    mutable QMutex mutex;
    QMap<QString, QString> userContext;

    std::shared_ptr<ICrashReportUploader> uploader;
    Clock clock;
    bool disabledNoticeLogged = false;
    std::atomic<bool> destroyed{false};
    bool isProcessInstance = false;

    std::mutex pendingTasksMutex;
    std::condition_variable pendingTasksDone;
    int pendingTasks = 0;
};
