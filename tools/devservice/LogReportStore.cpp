#include "LogReportStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <QUuid>

namespace DevService {
namespace {

constexpr qsizetype kMaxTextField = 4096;

QString textField(const MultipartForm& form, const QString& name) {
    const FormPart* part = form.part(name);
    return part ? QString::fromUtf8(part->data.first(std::min(part->data.size(), kMaxTextField))) : QString();
}

}  // namespace

LogReportStore::LogReportStore(ServiceState& state, const ServiceSettings& settings, std::function<qint64()> nowSeconds)
    : state_(state), settings_(settings), nowSeconds_(std::move(nowSeconds)) {
    QDir(incomingDirectory()).removeRecursively();
}

QString LogReportStore::reportsDirectory() const {
    return QDir(settings_.stateDirectory).filePath(QStringLiteral("reports"));
}

QString LogReportStore::incomingDirectory() const {
    return QDir(reportsDirectory()).filePath(QStringLiteral("incoming"));
}

qint64 LogReportStore::roomLeft(const QString& userId) const {
    qint64 stored = 0;
    for (const ReportRecord& report : state_.reports()) {
        if (report.userId == userId) stored += report.size;
    }
    const qint64 quota =
        std::min(settings_.reportAccountQuotaBytes, settings_.reportDiskQuotaBytes / kAccountsPerDiskQuota);
    return std::max<qint64>(0, quota - stored);
}

LogReportStore::Outcome LogReportStore::write(const MultipartForm& form, qint64 limitBytes, const QString& directory,
                                              ReportRecord& report) {
    const FormPart* file = form.part(QStringLiteral("file"));
    const QString trigger = textField(form, QStringLiteral("trigger_type"));
    if (!file || file->data.isEmpty() || trigger.isEmpty()) return Outcome::Invalid;
    if (file->data.size() > limitBytes) return Outcome::TooLarge;
    if (!QDir().mkpath(directory)) return Outcome::Failed;
    report.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    report.triggerType = trigger;
    report.appVersion = textField(form, QStringLiteral("app_version"));
    report.notes = textField(form, QStringLiteral("notes"));
    report.storedName = report.id + QStringLiteral(".zip");
    report.size = file->data.size();

    QSaveFile output(QDir(directory).filePath(report.storedName));
    if (!output.open(QIODevice::WriteOnly)) return Outcome::Failed;
    output.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (output.write(file->data.data(), file->data.size()) != file->data.size() || !output.commit()) {
        return Outcome::Failed;
    }
    return Outcome::Stored;
}

bool LogReportStore::removable(const ReportRecord& report, const QString& userId,
                               const QHash<QString, QString>& newestOf) const {
    const qint64 age = nowSeconds_() - report.created;
    if (age < settings_.reportMinAgeSeconds) return false;
    return report.userId == userId || newestOf.value(report.userId) != report.id || age >= kNewestKeptSeconds;
}

// All users' reports together stay below the disk quota. Past it, the oldest reports of the whole store go, whoever
// holds them, as far as they may.
bool LogReportStore::makeRoom(const QString& userId, qint64 bytes) {
    qint64 stored = bytes;
    QHash<QString, QString> newestOf;
    for (const ReportRecord& kept : state_.reports()) {
        stored += kept.size;
        newestOf[kept.userId] = kept.id;  // reports are kept oldest first
    }
    QList<const ReportRecord*> going;
    for (const ReportRecord& kept : state_.reports()) {
        if (stored <= settings_.reportDiskQuotaBytes) break;
        if (!removable(kept, userId, newestOf)) continue;
        going << &kept;
        stored -= kept.size;
    }
    if (stored > settings_.reportDiskQuotaBytes) return false;
    // The records go with their removal: names first.
    QList<std::pair<QString, QString>> names;
    for (const ReportRecord* report : going) names.append({report->id, report->storedName});
    for (const auto& [id, storedName] : names) {
        QFile::remove(QDir(reportsDirectory()).filePath(storedName));
        state_.removeReport(id);
    }
    return true;
}

LogReportStore::Outcome LogReportStore::keep(const QString& userId, ReportRecord report) {
    const Outcome outcome = [&] {
        if (unavailable_) return Outcome::Unavailable;
        if (state_.reportCount(userId) >= settings_.reportsPerUser) return Outcome::TooMany;
        if (report.size > roomLeft(userId)) return Outcome::AccountFull;
        return makeRoom(userId, report.size) ? Outcome::Stored : Outcome::Unavailable;
    }();
    if (outcome != Outcome::Stored) {
        QFile::remove(QDir(reportsDirectory()).filePath(report.storedName));
        return outcome;
    }
    report.userId = userId;
    report.created = nowSeconds_();
    state_.addReport(report);
    return outcome;
}

}  // namespace DevService
