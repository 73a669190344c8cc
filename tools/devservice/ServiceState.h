#pragma once

#include <QHash>
#include <QString>
#include <vector>

#include "ServiceModel.h"
#include "Storage.h"

namespace DevService {

// The service's records in memory, each change written through to the storage at once, so that a
// restart (even after SIGKILL) finds everything the devices rely on.
class ServiceState {
public:
    explicit ServiceState(Storage& storage);

    void load();

    const User* userById(const QString& id) const;
    const User* userByEmail(const QString& email) const;
    void putUser(const User& user);

    const Session* session(const QString& id) const;
    const Session* sessionByRefreshHash(const QString& refreshHash) const;
    void putSession(const Session& session);

    const Device* device(const QString& id) const;
    std::vector<const Device*> devicesOfUser(const QString& userId) const;
    void putDevice(const Device& device);

    const Grant* grant(const QString& serverId, const QString& clientId) const;
    std::vector<const Grant*> grantsOfServer(const QString& serverId) const;
    std::vector<const Grant*> grantsOfClient(const QString& clientId) const;
    void putGrant(const Grant& grant);
    void removeGrant(const QString& serverId, const QString& clientId);

    const DomainRules* domainRules(const QString& deviceId) const;
    void putDomainRules(const DomainRules& rules);

    int reportCount(const QString& userId) const;
    const std::vector<ReportRecord>& reports() const { return reports_; }
    void addReport(const ReportRecord& report);
    void removeReport(const QString& id);

    // Keeps a new code, numbered after every code made before it.
    void putOneTimeCode(OneTimeCode code);
    // Removes the user's codes but the keep made last.
    void keepNewestOneTimeCodes(const QString& userId, qsizetype keep);
    // Removes and returns the code: a code works once.
    std::optional<OneTimeCode> takeOneTimeCode(const QString& codeHash);

private:
    static QString grantKey(const QString& serverId, const QString& clientId);

    Storage& storage_;
    QHash<QString, User> users_;
    QHash<QString, QString> userIdByEmail_;
    QHash<QString, Session> sessions_;
    QHash<QString, QString> sessionIdByRefreshHash_;
    QHash<QString, Device> devices_;
    QHash<QString, Grant> grants_;
    QHash<QString, DomainRules> domainRules_;
    std::vector<ReportRecord> reports_;
    QHash<QString, OneTimeCode> oneTimeCodes_;
    qint64 lastCodeCreated_ = 0;
};

}  // namespace DevService
