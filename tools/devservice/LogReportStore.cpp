#include "LogReportStore.h"

#include <QDateTime>
#include <QDir>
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

LogReportStore::LogReportStore(ServiceState& state, const ServiceSettings& settings)
    : state_(state), settings_(settings) {
    QDir(incomingDirectory()).removeRecursively();
}

QString LogReportStore::reportsDirectory() const {
    return QDir(settings_.stateDirectory).filePath(QStringLiteral("reports"));
}

QString LogReportStore::incomingDirectory() const { return QDir(reportsDirectory()).filePath(QStringLiteral("incoming")); }

qint64 LogReportStore::roomLeft(const QString& userId) const {
    qint64 stored = 0;
    for (const ReportRecord& report : state_.reports()) {
        if (report.userId == userId) stored += report.size;
    }
    const qint64 quota =
        std::min(settings_.reportAccountQuotaBytes, settings_.reportDiskQuotaBytes / kAccountsPerDiskQuota);
    return std::max<qint64>(0, quota - stored);
}

LogReportStore::Outcome LogReportStore::store(const QString& userId, const MultipartForm& form, QString& reportId) {
    if (unavailable_) return Outcome::Unavailable;
    const FormPart* file = form.part(QStringLiteral("file"));
    const QString trigger = textField(form, QStringLiteral("trigger_type"));
    if (!file || file->data.isEmpty() || trigger.isEmpty()) return Outcome::Invalid;
    if (file->data.size() > limitBytes()) return Outcome::TooLarge;
    if (state_.reportCount(userId) >= settings_.reportsPerUser) return Outcome::TooMany;
    if (file->data.size() > roomLeft(userId)) return Outcome::AccountFull;
    // All users' reports together stay below the disk quota: many accounts cannot fill the disk.
    qint64 stored = 0;
    for (const ReportRecord& report : state_.reports()) stored += report.size;
    if (stored + file->data.size() > settings_.reportDiskQuotaBytes) return Outcome::Unavailable;

    const QDir directory(reportsDirectory());
    if (!QDir().mkpath(directory.path())) return Outcome::Failed;
    ReportRecord report;
    report.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    report.userId = userId;
    report.triggerType = trigger;
    report.appVersion = textField(form, QStringLiteral("app_version"));
    report.notes = textField(form, QStringLiteral("notes"));
    report.storedName = report.id + QStringLiteral(".zip");
    report.size = file->data.size();
    report.created = QDateTime::currentSecsSinceEpoch();

    QSaveFile output(directory.filePath(report.storedName));
    if (!output.open(QIODevice::WriteOnly)) return Outcome::Failed;
    output.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (output.write(file->data.data(), file->data.size()) != file->data.size() || !output.commit()) {
        return Outcome::Failed;
    }
    state_.addReport(report);
    reportId = report.id;
    return Outcome::Stored;
}

}  // namespace DevService
