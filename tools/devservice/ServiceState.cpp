/*
 * Holds the service's records in hash tables, with every put, add, take and remove changing the
 * table first and then the storage. load() fills the tables from the storage and comes before the
 * lookups, which read memory alone. Two smaller tables lead from an email and a refresh hash to
 * the id under which the full record is kept. Lookups return pointers into the tables or null, so
 * a pointer is good only until its table next changes; a caller that wants to alter a record
 * copies it and puts the copy back.
 */
#include "ServiceState.h"

#include <algorithm>

namespace DevService {

ServiceState::ServiceState(Storage& storage) : storage_(storage) {}

void ServiceState::load() {
    for (const User& user : storage_.loadUsers()) {
        users_.insert(user.id, user);
        userIdByEmail_.insert(user.email, user.id);
    }
    for (const Session& session : storage_.loadSessions()) {
        sessions_.insert(session.id, session);
        sessionIdByRefreshHash_.insert(session.refreshHash, session.id);
    }
    for (const Device& device : storage_.loadDevices()) devices_.insert(device.id, device);
    for (const Grant& grant : storage_.loadGrants()) grants_.insert(grantKey(grant.serverId, grant.clientId), grant);
    for (const DomainRules& rules : storage_.loadDomainRules()) domainRules_.insert(rules.deviceId, rules);
    reports_ = storage_.loadReports();
    for (const OneTimeCode& code : storage_.loadOneTimeCodes()) {
        oneTimeCodes_.insert(code.codeHash, code);
        // The highest number found becomes the start of the counter: codes loaded with 3, 7 and 5
        // leave 7, and the next code made gets 8. Without this, codes made after a restart would
        // sort as older than those made before it.
        lastCodeCreated_ = std::max(lastCodeCreated_, code.created);
    }
}

QString ServiceState::grantKey(const QString& serverId, const QString& clientId) {
    // The separator keeps pairs apart that would otherwise join to the same text, such as "ab"
    // with "c" and "a" with "bc".
    return serverId + QLatin1Char('\n') + clientId;
}

const User* ServiceState::userById(const QString& id) const {
    const auto found = users_.constFind(id);
    return found == users_.constEnd() ? nullptr : &found.value();
}

const User* ServiceState::userByEmail(const QString& email) const {
    const auto found = userIdByEmail_.constFind(email);
    // The index gives the id alone, so the record exists in one place and putUser() has no second
    // copy to keep up to date.
    return found == userIdByEmail_.constEnd() ? nullptr : userById(found.value());
}

void ServiceState::putUser(const User& user) {
    users_.insert(user.id, user);
    userIdByEmail_.insert(user.email, user.id);
    storage_.saveUser(user);
}

const Session* ServiceState::session(const QString& id) const {
    const auto found = sessions_.constFind(id);
    return found == sessions_.constEnd() ? nullptr : &found.value();
}

const Session* ServiceState::sessionByRefreshHash(const QString& refreshHash) const {
    const auto found = sessionIdByRefreshHash_.constFind(refreshHash);
    return found == sessionIdByRefreshHash_.constEnd() ? nullptr : session(found.value());
}

void ServiceState::putSession(const Session& session) {
    // The old hash leaves the index first, so a session whose refresh hash was renewed can no
    // longer be found by the former one. This must happen before the insert below, which
    // overwrites the record that previous points to.
    if (const Session* previous = this->session(session.id)) sessionIdByRefreshHash_.remove(previous->refreshHash);
    sessions_.insert(session.id, session);
    sessionIdByRefreshHash_.insert(session.refreshHash, session.id);
    storage_.saveSession(session);
}

const Device* ServiceState::device(const QString& id) const {
    const auto found = devices_.constFind(id);
    return found == devices_.constEnd() ? nullptr : &found.value();
}

std::vector<const Device*> ServiceState::devicesOfUser(const QString& userId) const {
    std::vector<const Device*> result;
    for (const Device& device : devices_) {
        if (device.userId == userId) result.push_back(&device);
    }
    // The hash table has no order of its own. Sorting by creation time, then by id for devices
    // created in the same millisecond, gives the same sequence on each call.
    std::sort(result.begin(), result.end(), [](const Device* a, const Device* b) {
        return a->created != b->created ? a->created < b->created : a->id < b->id;
    });
    return result;
}

void ServiceState::putDevice(const Device& device) {
    devices_.insert(device.id, device);
    storage_.saveDevice(device);
}

const Grant* ServiceState::grant(const QString& serverId, const QString& clientId) const {
    const auto found = grants_.constFind(grantKey(serverId, clientId));
    return found == grants_.constEnd() ? nullptr : &found.value();
}

std::vector<const Grant*> ServiceState::grantsOfServer(const QString& serverId) const {
    std::vector<const Grant*> result;
    for (const Grant& grant : grants_) {
        if (grant.serverId == serverId) result.push_back(&grant);
    }
    // Client ids are unique among the grants of one server, so they settle the order without a
    // second criterion.
    std::sort(result.begin(), result.end(), [](const Grant* a, const Grant* b) { return a->clientId < b->clientId; });
    return result;
}

std::vector<const Grant*> ServiceState::grantsOfClient(const QString& clientId) const {
    std::vector<const Grant*> result;
    for (const Grant& grant : grants_) {
        if (grant.clientId == clientId) result.push_back(&grant);
    }
    // Unlike grantsOfServer(), the result keeps the arbitrary order of the table.
    return result;
}

void ServiceState::putGrant(const Grant& grant) {
    grants_.insert(grantKey(grant.serverId, grant.clientId), grant);
    storage_.saveGrant(grant);
}

void ServiceState::removeGrant(const QString& serverId, const QString& clientId) {
    grants_.remove(grantKey(serverId, clientId));
    storage_.deleteGrant(serverId, clientId);
}

const DomainRules* ServiceState::domainRules(const QString& deviceId) const {
    const auto found = domainRules_.constFind(deviceId);
    return found == domainRules_.constEnd() ? nullptr : &found.value();
}

void ServiceState::putDomainRules(const DomainRules& rules) {
    domainRules_.insert(rules.deviceId, rules);
    storage_.saveDomainRules(rules);
}

int ServiceState::reportCount(const QString& userId) const {
    return static_cast<int>(std::count_if(reports_.begin(), reports_.end(),
                                          [&](const ReportRecord& report) { return report.userId == userId; }));
}

void ServiceState::addReport(const ReportRecord& report) {
    reports_.push_back(report);
    storage_.saveReport(report);
}

void ServiceState::removeReport(const QString& id) {
    std::erase_if(reports_, [&](const ReportRecord& report) { return report.id == id; });
    storage_.deleteReport(id);
}

void ServiceState::putOneTimeCode(OneTimeCode code) {
    // Whatever number the caller set is replaced. The counter goes up before it is used, and the
    // number is saved with the code, which is how load() can continue the count.
    code.created = ++lastCodeCreated_;
    oneTimeCodes_.insert(code.codeHash, code);
    storage_.saveOneTimeCode(code);
}

void ServiceState::keepNewestOneTimeCodes(const QString& userId, qsizetype keep) {
    // Copies rather than pointers, because takeOneTimeCode() erases from the table while the loop
    // at the end still reads this list.
    std::vector<OneTimeCode> ofUser;
    for (const OneTimeCode& code : std::as_const(oneTimeCodes_)) {
        if (code.userId == userId) ofUser.push_back(code);
    }
    if (static_cast<qsizetype>(ofUser.size()) <= keep) return;
    // Codes made within one second expire in the same one: only the order they were made in tells them apart.
    std::sort(ofUser.begin(), ofUser.end(),
              [](const OneTimeCode& a, const OneTimeCode& b) { return a.created > b.created; });
    // The list now runs from newest to oldest, so everything after the first keep entries goes.
    // With codes 1 to 5 and keep 2, the order is 5, 4, 3, 2, 1 and the codes 3, 2 and 1 are
    // removed.
    for (auto it = ofUser.begin() + keep; it != ofUser.end(); ++it) takeOneTimeCode(it->codeHash);
}

std::optional<OneTimeCode> ServiceState::takeOneTimeCode(const QString& codeHash) {
    const auto found = oneTimeCodes_.find(codeHash);
    if (found == oneTimeCodes_.end()) return std::nullopt;
    // Copied out before the erase, which destroys the entry that found refers to.
    OneTimeCode code = found.value();
    oneTimeCodes_.erase(found);
    storage_.deleteOneTimeCode(codeHash);
    return code;
}

}  // namespace DevService
