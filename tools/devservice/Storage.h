#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <vector>

#include "ServiceModel.h"

namespace DevService {

// The service's tables through Qt SQL: SQLite in the state directory by default, the same schema on
// PostgreSQL when a database URL is given. Every value goes in as a bound parameter.
class Storage {
public:
    Storage();
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    bool open(const QString& stateDirectory, const QString& databaseUrl, QString& error);

    // The token signing key: loaded, or made and stored on first start.
    QByteArray signingKey();

    std::vector<User> loadUsers();
    std::vector<Session> loadSessions();
    std::vector<Device> loadDevices();
    std::vector<Grant> loadGrants();
    std::vector<DomainRules> loadDomainRules();
    std::vector<ReportRecord> loadReports();
    std::vector<OneTimeCode> loadOneTimeCodes();

    bool saveUser(const User& user);
    bool saveSession(const Session& session);
    bool saveDevice(const Device& device);
    bool saveGrant(const Grant& grant);
    bool deleteGrant(const QString& serverId, const QString& clientId);
    bool saveDomainRules(const DomainRules& rules);
    bool saveReport(const ReportRecord& report);
    bool deleteReport(const QString& id);
    bool saveOneTimeCode(const OneTimeCode& code);
    bool deleteOneTimeCode(const QString& codeHash);

private:
    bool execute(const QString& statement, const QVariantList& values = {});
    bool createSchema();

    QString connectionName_;
};

}  // namespace DevService
