#pragma once

#include <QString>
#include <QtGlobal>

class IConnectionHost;

// When a connected server counts as no longer responding: checked every checkMs, a session older than
// silenceSecs whose server sent no WireGuard handshake for silenceSecs is suspect, and lost when it still is
// confirmMs later. Sooner than that, a server whose health checks got no reply for healthFailureSecs counts as
// failing its health checks, which the window answers. Each time can be shortened by a setting, so that tests
// of whole programs need not wait minutes; a setting that is not a positive number leaves the default.
struct ResponsivenessRule {
    static constexpr int kDefaultCheckMs = 15000;
    static constexpr qint64 kDefaultSilenceSecs = 200;
    static constexpr qint64 kDefaultConfirmMs = 45000;
    static constexpr qint64 kDefaultHealthFailureSecs = 120;
    static constexpr const char* kCheckMsKey = "connection/responsivenessCheckMs";
    static constexpr const char* kSilenceSecsKey = "connection/handshakeSilenceSecs";
    static constexpr const char* kConfirmMsKey = "connection/suspectConfirmMs";
    static constexpr const char* kHealthFailureSecsKey = "connection/healthCheckFailureSecs";

    int checkMs = kDefaultCheckMs;
    qint64 silenceSecs = kDefaultSilenceSecs;
    qint64 confirmMs = kDefaultConfirmMs;
    qint64 healthFailureSecs = kDefaultHealthFailureSecs;

    static ResponsivenessRule fromSettings(const IConnectionHost& host);
};
