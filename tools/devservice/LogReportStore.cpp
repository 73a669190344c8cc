#include "LogReportStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <QUuid>
#include <deque>
#include <set>

#include "NetworkShares.h"

namespace DevService {
namespace {

constexpr qsizetype kMaxTextField = 4096;

// Without NUL characters, which PostgreSQL keeps in no text: a record holding one would not be stored at all.
QString textField(const MultipartForm& form, const QString& name) {
    const FormPart* part = form.part(name);
    return part ? QString::fromUtf8(part->data.first(std::min(part->data.size(), kMaxTextField))).remove(QChar(0))
                : QString();
}

// The network a report came from and the places around it, narrowest first. Reports the service kept before it last
// started have none: their account stands for them.
QStringList placesOf(const ReportRecord& report) {
    return report.places.isEmpty() ? QStringList{report.userId} : report.places;
}
QString networkOf(const ReportRecord& report) { return placesOf(report).first(); }

// Protected reports counted at their network and each place around it, within each place's allowance; what they
// protect ranked from the widest places in, so that the place protecting the most gives way first.
class ProtectedPlaces {
public:
    ProtectedPlaces(qint64 quota, qint64 perNetwork)
        : allowances_(quota, {perNetwork, 2 * perNetwork, 4 * perNetwork}) {}

    // Counts the report when it fits its network's and every place's allowance.
    bool take(const ReportRecord& report) {
        const QStringList places = placesOf(report);
        const QList<qint64> before = heldAt(places);
        if (!allowances_.take(places, report.size)) return false;
        places_[places.first()].reports.push_back(&report);
        rerank(places, before);
        return true;
    }
    // The oldest report of the network that protects the most inside the place that protects the most, widest first,
    // no longer counted; false when none is.
    bool giveWay() {
        if (widest_.empty()) return false;
        Place* place = &places_[widest_.rbegin()->second];
        while (!place->inside.empty()) place = &places_[place->inside.rbegin()->second];
        if (place->reports.empty()) return false;
        const ReportRecord* report = place->reports.front();
        place->reports.pop_front();
        const QStringList places = placesOf(*report);
        const QList<qint64> before = heldAt(places);
        allowances_.release(places, report->size);
        rerank(places, before);
        return true;
    }
    qint64 held() const { return allowances_.total() - allowances_.room(); }
    QSet<QString> ids() const {
        QSet<QString> ids;
        for (const Place& place : places_) {
            for (const ReportRecord* report : place.reports) ids.insert(report->id);
        }
        return ids;
    }

private:
    using Ranking = std::set<std::pair<qint64, QString>>;  // (bytes protected, place)
    struct Place {
        Ranking inside;                           // the places inside it
        std::deque<const ReportRecord*> reports;  // a network's, oldest first
    };

    QList<qint64> heldAt(const QStringList& places) const {
        QList<qint64> held;
        for (const QString& place : places) held << allowances_.heldBy(place);
        return held;
    }
    // Each of the places in the ranking of the one around it, by what it protects now rather than before.
    void rerank(const QStringList& places, const QList<qint64>& before) {
        for (qsizetype i = 0; i < places.size(); ++i) {
            Ranking& ranking = i + 1 < places.size() ? places_[places[i + 1]].inside : widest_;
            ranking.erase({before[i], places[i]});
            if (const qint64 now = allowances_.heldBy(places[i]); now > 0) ranking.insert({now, places[i]});
        }
    }

    NetworkShares allowances_;
    Ranking widest_;
    QHash<QString, Place> places_;
};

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

QSet<QString> LogReportStore::protectedReports() const {
    const qint64 now = nowSeconds_();
    QHash<QString, QString> newestOf;
    for (const ReportRecord& kept : state_.reports()) newestOf[kept.userId] = kept.id;  // reports are kept oldest first
    const qint64 quota = settings_.reportDiskQuotaBytes;
    ProtectedPlaces places(quota, quota / kProtectedPerNetworkDivisor);
    for (const ReportRecord& report : state_.reports()) {
        const qint64 age = now - report.created;
        const bool newest = newestOf.value(report.userId) == report.id && age < kNewestKeptSeconds;
        const bool young = newest || age < settings_.reportMinAgeSeconds;
        if (young && report.size <= quota / kProtectedReportDivisor) places.take(report);
    }
    while (places.held() > quota / kProtectedTotalDivisor) {
        if (!places.giveWay()) break;
    }
    return places.ids();
}

// All users' reports together stay below the disk quota, and those of accounts that hold some below all but the
// slice kept for accounts that hold none. Past it, reports of the network that holds the most go, oldest first.
bool LogReportStore::makeRoom(const QString& userId, const QString& network, qint64 bytes) {
    const qint64 quota = settings_.reportDiskQuotaBytes;
    const qint64 limit = state_.reportCount(userId) == 0 ? quota : quota - quota / kEmptyAccountsSliceDivisor;
    qint64 stored = bytes;
    QHash<QString, qint64> heldBy{{network, bytes}};
    for (const ReportRecord& kept : state_.reports()) {
        stored += kept.size;
        heldBy[networkOf(kept)] += kept.size;
    }
    if (stored <= limit) return true;
    const QSet<QString> keptForOwners = protectedReports();
    QHash<QString, QList<const ReportRecord*>> candidates;  // network -> its reports that may go, oldest first
    for (const ReportRecord& report : state_.reports()) {
        if (report.userId == userId || !keptForOwners.contains(report.id)) candidates[networkOf(report)] << &report;
    }
    QList<const ReportRecord*> going;
    while (stored > limit) {
        // The network holding the most, the one whose candidate is oldest among equals.
        const auto rank = [&](const QString& key) {
            return std::pair(heldBy.value(key), -candidates.value(key).first()->created);
        };
        QString largest;
        for (auto it = candidates.cbegin(); it != candidates.cend(); ++it) {
            if (!it->isEmpty() && (largest.isNull() || rank(it.key()) > rank(largest))) largest = it.key();
        }
        if (largest.isNull()) return false;
        const ReportRecord* report = candidates[largest].takeFirst();
        going << report;
        stored -= report->size;
        heldBy[largest] -= report->size;
    }
    // The records go with their removal: names first.
    QList<std::pair<QString, QString>> names;
    for (const ReportRecord* report : going) names.append({report->id, report->storedName});
    for (const auto& [id, storedName] : names) {
        QFile::remove(QDir(reportsDirectory()).filePath(storedName));
        state_.removeReport(id);
    }
    return true;
}

void LogReportStore::noteRefusal(bool refused) {
    if (!refused) {
        refusedSince_ = refusalLogged_ = -1;
        return;
    }
    const qint64 now = nowSeconds_();
    if (refusedSince_ < 0) refusedSince_ = now;
    if (now - refusedSince_ < kLastingRefusalSeconds ||
        (refusalLogged_ >= 0 && now - refusalLogged_ < kLastingRefusalSeconds)) {
        return;
    }
    refusalLogged_ = now;
    qint64 stored = 0;
    for (const ReportRecord& report : state_.reports()) stored += report.size;
    qWarning().noquote() << "Log reports refused for want of room for" << now - refusedSince_ << "s: the store holds"
                         << stored << "of" << settings_.reportDiskQuotaBytes << "bytes in" << state_.reports().size()
                         << "reports";
}

LogReportStore::Outcome LogReportStore::keep(const QString& userId, ReportRecord report) {
    const Outcome outcome = [&] {
        if (unavailable_) return Outcome::Unavailable;
        if (state_.reportCount(userId) >= settings_.reportsPerUser) return Outcome::TooMany;
        if (report.size > roomLeft(userId)) return Outcome::AccountFull;
        const bool made = makeRoom(userId, report.places.value(0, userId), report.size);
        noteRefusal(!made);
        return made ? Outcome::Stored : Outcome::Unavailable;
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
