#pragma once

#include "Connection/ISessionServices.h"

class IUserIdSource;

namespace Quillmere::Analytics {

class QuillmereAnalyticsManager;

// The connection manager's attempts and sessions, reported through the analytics manager.
class SessionAnalytics : public ISessionAnalytics {
public:
    // The user source may be null: attempts are then made by "unknown".
    SessionAnalytics(QuillmereAnalyticsManager& manager, const IUserIdSource* users);

    QString startConnectionAttempt(const QString& serverId) override;
    void completeConnectionAttempt(const QString& connectionId, bool successful, int phase,
                                   const QString& failureReason) override;
    void trackVpnSessionEnded(const QString& serverId, const QString& serverName, qint64 durationMs, bool userInitiated,
                              bool isProxy, bool disconnectSuccess, const QString& clientId,
                              const QJsonObject& sessionStats) override;
    void trackConnectionDnsCheck(const QString& connectionId, int phase, bool answered, const QString& result,
                                 qint64 lookupMs, bool stillConnected) override;

private:
    QuillmereAnalyticsManager& manager;
    const IUserIdSource* users;
};

}  // namespace Quillmere::Analytics
