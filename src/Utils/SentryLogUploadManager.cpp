/*
 * Decides whether a critical error may send a log package, then collects, packs and uploads the
 * logs on a pool thread. A report takes a slot, meaning the counts and times the throttles look
 * at, before its task is queued; settleUpload later saves those marks or gives them back. The
 * mutex guards the throttle state and user context, pendingTasksMutex the number of queued tasks,
 * and processWideMutex orders safeReportError against destruction. Upload times persist in the
 * settings, so cooldowns outlast a restart, while the session counts live in memory.
 */
#include "Utils/SentryLogUploadManager.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QSettings>
#include <QThreadPool>

#include "Update/LogCollector.h"
#include "Utils/BlockingWork.h"
#include "Utils/Logger.h"
#include "Utils/SentryUploader.h"

namespace {

// These names are the layout of the stored state. Changing one makes loadState miss what earlier
// runs saved, and the cooldowns start afresh.
const QString kSettingsGroup = QStringLiteral("SentryLogUpload");
const QString kLastUploadTimeKey = QStringLiteral("lastUploadTime");
const QString kTypeLastUploadGroup = QStringLiteral("errorTypeLastUpload");
// The program's settings store, opened for each read and write.
const QString kSettingsOrganization = QStringLiteral("Ombrel");
const QString kSettingsApplication = QStringLiteral("Quillmere");

// Lives outside the object because a member mutex couldn't protect callers from the destruction of
// the object that holds it.
std::mutex processWideMutex;
// Atomic because isAvailable reads it without taking processWideMutex.
std::atomic<bool> processInstanceDestroyed{false};

}  // namespace

SentryLogUploadManager::SentryLogUploadManager(std::shared_ptr<ICrashReportUploader> uploader, Clock clock,
                                               QObject* parent)
    : QObject(parent), uploader(std::move(uploader)), clock(std::move(clock)) {
    // Signals are also emitted from pool threads, and a queued connection needs the registered
    // type to carry the argument to the receiver's thread.
    qRegisterMetaType<CriticalErrorType>("CriticalErrorType");
    loadState();
    resetSessionCounters();
    Logger::info("SentryLogUploadManager initialized", __FILE__, __LINE__);
}

SentryLogUploadManager::~SentryLogUploadManager() {
    // Waits for a safeReportError call already under way and holds back new ones, which find
    // processInstanceDestroyed set once they get the lock.
    std::lock_guard processLock(processWideMutex);
    // Must be set before the wait below, so that tasks still in the queue skip their upload. An
    // upload already running is waited for to its end.
    destroyed = true;
    if (isProcessInstance) processInstanceDestroyed = true;
    {
        // Queued tasks hold this object; they see the flag, give their slot back and end.
        std::unique_lock lock(pendingTasksMutex);
        pendingTasksDone.wait(lock, [this] { return pendingTasks == 0; });
    }
    // Taken only after the wait: a task needs this mutex to give back or settle its slot, so
    // holding it while waiting would block both sides for good. Saving last also stores the state
    // with those slots already returned.
    QMutexLocker lock(&mutex);
    saveState();
}

SentryLogUploadManager* SentryLogUploadManager::instance() {
    static SentryLogUploadManager* const manager = [] {
        // Built on the first call, so the ingestion URL is read from the settings at that moment
        // and then kept by the uploader.
        static SentryLogUploadManager processInstance(
            std::make_shared<SentryUploader>(SentryUploader::ingestionUrlFromSettings()), &QDateTime::currentDateTime);
        // Lets the destructor tell this object from others built through the constructor, whose
        // end must not turn off safeReportError for the process.
        processInstance.isProcessInstance = true;
        return &processInstance;
    }();
    return manager;
}

void SentryLogUploadManager::safeReportError(CriticalErrorType errorType, const QString& message,
                                             const QMap<QString, QString>& context) {
    // Held over both the check and the call, otherwise the instance could be destroyed between
    // them. The upload itself runs later on the pool, so the lock isn't held for it.
    std::lock_guard processLock(processWideMutex);
    if (processInstanceDestroyed) return;
    instance()->reportError(errorType, message, context);
}

bool SentryLogUploadManager::isAvailable() { return !processInstanceDestroyed; }

void SentryLogUploadManager::resetSessionCounters() {
    QMutexLocker lock(&mutex);
    uploadsThisSession = 0;
    errorTypeSessionCounts.clear();
    Logger::debug("SentryLogUploadManager: Session counters reset", __FILE__, __LINE__);
}

// Checks in turn the session total, the global cooldown, the type's cooldown and the type's
// session count; the first that refuses decides the log line. It changes nothing, and callers must
// hold the mutex because it reads the shared counts and times.
bool SentryLogUploadManager::passesThrottles(const QString& typeName, const ThrottleConfig& throttle,
                                             const QDateTime& now) const {
    if (uploadsThisSession >= kMaxUploadsPerSession) {
        Logger::warning(QStringLiteral("SentryLogUploadManager: Global session limit reached (%1/%2)")
                            .arg(uploadsThisSession)
                            .arg(kMaxUploadsPerSession),
                        __FILE__, __LINE__);
        return false;
    }
    // An invalid time means that no upload is on record, so there is no cooldown to wait for.
    if (lastUploadTime.isValid()) {
        const qint64 elapsedSeconds = lastUploadTime.secsTo(now);
        if (elapsedSeconds < kGlobalCooldownSeconds) {
            Logger::debug(QStringLiteral("SentryLogUploadManager: Global cooldown active (%1s remaining)")
                              .arg(kGlobalCooldownSeconds - elapsedSeconds),
                          __FILE__, __LINE__);
            return false;
        }
    }
    if (auto typeLastUpload = errorTypeLastUpload.constFind(typeName); typeLastUpload != errorTypeLastUpload.cend()) {
        const qint64 elapsedSeconds = typeLastUpload->secsTo(now);
        // The cooldown ends exactly at its length: with 600 seconds set, 200 elapsed gives "400s
        // remaining", and 600 elapsed passes.
        if (elapsedSeconds < throttle.cooldownSeconds) {
            Logger::debug(QStringLiteral("SentryLogUploadManager: Error type %1 cooldown active (%2s remaining)")
                              .arg(typeName)
                              .arg(throttle.cooldownSeconds - elapsedSeconds),
                          __FILE__, __LINE__);
            return false;
        }
    }
    const int typeCount = errorTypeSessionCounts.value(typeName, 0);
    if (typeCount >= throttle.maxUploadsPerSession) {
        Logger::warning(QStringLiteral("SentryLogUploadManager: Error type %1 session limit reached (%2/%3)")
                            .arg(typeName)
                            .arg(typeCount)
                            .arg(throttle.maxUploadsPerSession),
                        __FILE__, __LINE__);
        return false;
    }
    return true;
}

// A snapshot that reserves nothing: another report may take the slot right after it. It doesn't
// ask whether the uploader is enabled either.
bool SentryLogUploadManager::isUploadAllowed(CriticalErrorType errorType) {
    QMutexLocker lock(&mutex);
    return passesThrottles(QLatin1String(getErrorTypeName(errorType)), getThrottleConfig(errorType), clock());
}

void SentryLogUploadManager::reportError(CriticalErrorType errorType, const QString& message,
                                         const QMap<QString, QString>& context) {
    if (destroyed) return;
    // Held from the throttle check through takeSlot, so that two reports arriving together can't
    // both pass on the same counts and times.
    QMutexLocker lock(&mutex);
    const QString typeName = QLatin1String(getErrorTypeName(errorType));
    Logger::info(QStringLiteral("SentryLogUploadManager::reportError: %1 - %2").arg(typeName, message), __FILE__,
                 __LINE__);
    if (!uploader->isEnabled()) {
        // Logged for the first such report and then kept quiet, so that repeated errors don't fill
        // the log with the same notice.
        if (!disabledNoticeLogged) {
            Logger::info("SentryLogUploadManager: Crash reports are off: no ingestion URL is set", __FILE__, __LINE__);
            disabledNoticeLogged = true;
        }
        return;
    }
    const QDateTime now = clock();
    if (!passesThrottles(typeName, getThrottleConfig(errorType), now)) {
        Logger::debug(QStringLiteral("SentryLogUploadManager: Upload throttled for %1").arg(typeName), __FILE__,
                      __LINE__);
        return;
    }
    QThreadPool* pool = BlockingWork::pool();
    // Checked before a slot is taken, so returning here leaves nothing to give back.
    if (!QCoreApplication::instance() || !pool) return;

    // The slot is taken now and not after the upload, so that further reports are throttled while
    // this one is queued or running.
    const SlotReservation reservation = takeSlot(typeName, now);
    emit uploadStarted(errorType);
    {
        // Counted before the pool gets the task. A quick task could otherwise lower the count
        // first, and the destructor could see 0 with work outstanding.
        std::lock_guard pendingLock(pendingTasksMutex);
        ++pendingTasks;
    }
    // The arguments are captured by value because the caller's references may be gone by the time
    // the task runs.
    pool->start([this, errorType, message, context, reservation] {
        runQueuedUpload(errorType, message, context, reservation);
        // Notifying under the lock keeps the destructor from leaving its wait, and destroying the
        // condition variable, before notify_all has returned.
        std::lock_guard pendingLock(pendingTasksMutex);
        --pendingTasks;
        pendingTasksDone.notify_all();
    });
}

void SentryLogUploadManager::runQueuedUpload(CriticalErrorType errorType, const QString& message,
                                             const QMap<QString, QString>& context,
                                             const SlotReservation& reservation) {
    // A task that starts during destruction ends without any signal, and its slot goes back before
    // the destructor saves the state.
    if (destroyed) {
        QMutexLocker lock(&mutex);
        giveBackSlot(reservation);
        return;
    }
    performUpload(errorType, message, context, reservation);
}

// Changes memory only; callers must hold the mutex. The returned reservation keeps the earlier
// times so that giveBackSlot can restore them, with an invalid type time when the type had none.
SentryLogUploadManager::SlotReservation SentryLogUploadManager::takeSlot(const QString& typeName,
                                                                         const QDateTime& now) {
    SlotReservation reservation{typeName, now, lastUploadTime, errorTypeLastUpload.value(typeName)};
    lastUploadTime = now;
    ++uploadsThisSession;
    errorTypeLastUpload.insert(typeName, now);
    errorTypeSessionCounts[typeName] += 1;
    return reservation;
}

void SentryLogUploadManager::giveBackSlot(const SlotReservation& reservation) {
    // Clamped at 0 because resetSessionCounters may have cleared the counts while the upload was
    // running.
    uploadsThisSession = std::max(0, uploadsThisSession - 1);
    errorTypeSessionCounts[reservation.typeName] = std::max(0, errorTypeSessionCounts.value(reservation.typeName) - 1);
    // Times taken by a later report stay; only this reservation's own marks are undone.
    if (lastUploadTime == reservation.takenAt) lastUploadTime = reservation.previousLastUploadTime;
    if (errorTypeLastUpload.value(reservation.typeName) == reservation.takenAt) {
        // An invalid earlier time means the type had no entry before, so the entry is removed and
        // not stored as an invalid date.
        if (reservation.previousTypeLastUpload.isValid()) {
            errorTypeLastUpload.insert(reservation.typeName, reservation.previousTypeLastUpload);
        } else {
            errorTypeLastUpload.remove(reservation.typeName);
        }
    }
}

// Ends a reservation in one of two ways: success writes the marks to the settings, failure undoes
// them in memory so that the failed attempt doesn't use up the limits. It takes the mutex itself,
// so performUpload calls it after releasing its own lock.
void SentryLogUploadManager::settleUpload(CriticalErrorType errorType, const SlotReservation& reservation,
                                          bool succeeded) {
    QMutexLocker lock(&mutex);
    if (!succeeded) {
        giveBackSlot(reservation);
        return;
    }
    saveState();
    Logger::debug(QStringLiteral("SentryLogUploadManager: State updated (total: %1/%2, type %3: %4/%5)")
                      .arg(uploadsThisSession)
                      .arg(kMaxUploadsPerSession)
                      .arg(reservation.typeName)
                      .arg(errorTypeSessionCounts.value(reservation.typeName))
                      .arg(getThrottleConfig(errorType).maxUploadsPerSession),
                  __FILE__, __LINE__);
}

void SentryLogUploadManager::setUser(const QString& id, const QString& email, const QString& name) {
    QMutexLocker lock(&mutex);
    // Each call replaces the whole user, and empty values are left out, so three empty strings
    // remove the user from later reports.
    userContext.clear();
    for (const auto& [key, value] : {std::pair{"user.id", id}, {"user.username", name}, {"user.email", email}}) {
        if (!value.isEmpty()) userContext.insert(QLatin1String(key), value);
    }
}

// Blocks until the upload is over and expects a slot already taken. Each way out settles that slot
// exactly once before the final signal, so a receiver finds the throttle state up to date.
bool SentryLogUploadManager::performUpload(CriticalErrorType errorType, const QString& message,
                                           const QMap<QString, QString>& reportContext,
                                           const SlotReservation& reservation) {
    const QString& typeName = reservation.typeName;
    QMap<QString, QString> context = reportContext;
    Logger::info(QStringLiteral("SentryLogUploadManager::performUpload: Starting upload for %1").arg(typeName),
                 __FILE__, __LINE__);
    QStringList files;
    {
        QMutexLocker lock(&mutex);
        // Uses the time from before this reservation, because takeSlot has already set
        // lastUploadTime to the present and a window starting there would miss the logs leading up
        // to the error. With no earlier upload, the window reaches back kFirstUploadLogWindowDays.
        const QDateTime since = reservation.previousLastUploadTime.isValid()
                                    ? reservation.previousLastUploadTime
                                    : clock().addDays(-kFirstUploadLogWindowDays);
        files = LogCollector::collectLogFiles(since);
        // User entries win over report entries with the same key, since inserting one map into
        // another overwrites. The mutex is released after this, so packing and uploading don't
        // hold up other reports.
        context.insert(userContext);
    }
    if (files.isEmpty()) {
        Logger::warning("SentryLogUploadManager: No log files collected for upload", __FILE__, __LINE__);
        settleUpload(errorType, reservation, false);
        emit uploadFailed(errorType, QStringLiteral("No log files to upload"));
        return false;
    }
    Logger::info(QStringLiteral("SentryLogUploadManager: Collected %1 log files for upload").arg(files.size()),
                 __FILE__, __LINE__);
    const QString packagePath = LogCollector::createLogPackage(files, typeName);
    if (packagePath.isEmpty()) {
        Logger::error("SentryLogUploadManager: Failed to create log package", __FILE__, __LINE__);
        settleUpload(errorType, reservation, false);
        emit uploadFailed(errorType, QStringLiteral("Failed to create ZIP file"));
        return false;
    }
    const bool succeeded = uploader->uploadLogs(errorType, message, packagePath, context);
    // Runs after success and failure alike, so that the package doesn't stay on disk.
    LogCollector::cleanupLogPackage(packagePath);
    settleUpload(errorType, reservation, succeeded);
    if (succeeded) {
        Logger::info(QStringLiteral("SentryLogUploadManager: Successfully uploaded logs for %1").arg(typeName),
                     __FILE__, __LINE__);
    } else {
        Logger::error(QStringLiteral("SentryLogUploadManager: Failed to upload logs for %1").arg(typeName), __FILE__,
                      __LINE__);
    }
    // A failed transfer is reported here with false; uploadFailed is for attempts that end before
    // the uploader is called.
    emit uploadCompleted(errorType, succeeded);
    return succeeded;
}

// Skips passesThrottles and runs the whole upload on the calling thread. It still takes a slot, so
// a successful forced upload starts the cooldowns and counts towards the limits for later reports.
bool SentryLogUploadManager::forceUpload(CriticalErrorType errorType, const QString& message) {
    const QString typeName = QLatin1String(getErrorTypeName(errorType));
    Logger::info(QStringLiteral("SentryLogUploadManager::forceUpload: %1").arg(typeName), __FILE__, __LINE__);
    SlotReservation reservation;
    {
        QMutexLocker lock(&mutex);
        reservation = takeSlot(typeName, clock());
    }
    performUpload(errorType, message, {{QStringLiteral("forced"), QStringLiteral("true")}}, reservation);
    return true;
}

void SentryLogUploadManager::loadState() {
    QMutexLocker lock(&mutex);
    QSettings settings(kSettingsOrganization, kSettingsApplication);
    settings.beginGroup(kSettingsGroup);
    // Without a stored time lastUploadTime stays invalid, which passesThrottles takes as no global
    // cooldown.
    if (settings.contains(kLastUploadTimeKey)) lastUploadTime = settings.value(kLastUploadTimeKey).toDateTime();
    settings.beginGroup(kTypeLastUploadGroup);
    // The keys are the names getErrorTypeName returns, so renaming a type there detaches it from
    // its stored cooldown.
    for (const QString& typeName : settings.childKeys()) {
        errorTypeLastUpload.insert(typeName, settings.value(typeName).toDateTime());
    }
    settings.endGroup();
    settings.endGroup();
    Logger::debug(QStringLiteral("SentryLogUploadManager: Loaded state (last upload: %1)")
                      .arg(lastUploadTime.isValid() ? lastUploadTime.toString(Qt::ISODate) : QStringLiteral("never")),
                  __FILE__, __LINE__);
}

// Takes no lock itself, so callers must hold the mutex, as the destructor and settleUpload do.
void SentryLogUploadManager::saveState() {
    QSettings settings(kSettingsOrganization, kSettingsApplication);
    settings.beginGroup(kSettingsGroup);
    if (lastUploadTime.isValid()) {
        settings.setValue(kLastUploadTimeKey, lastUploadTime);
    } else {
        // When the only upload on record was given back, an older stored time must go too, or the
        // next start would load it again.
        settings.remove(kLastUploadTimeKey);
    }
    // Rewritten whole, so that a type time given back after a failed upload leaves no trace.
    settings.remove(kTypeLastUploadGroup);
    settings.beginGroup(kTypeLastUploadGroup);
    for (auto entry = errorTypeLastUpload.cbegin(); entry != errorTypeLastUpload.cend(); ++entry) {
        settings.setValue(entry.key(), entry.value());
    }
    settings.endGroup();
    settings.endGroup();
    settings.sync();
    Logger::debug("SentryLogUploadManager: State saved", __FILE__, __LINE__);
}
