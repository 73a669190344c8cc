#pragma once

#include <QString>
#include <QtGlobal>

class IConnectionHost;

// When a connected server counts as no longer responding: checked every checkMs, a session older than
// silenceSecs whose server sent no WireGuard handshake for silenceSecs is suspect, and lost when it still is
// confirmMs later. Each time can be shortened by a setting, so that tests of whole programs need not wait
// minutes; a setting that is not a positive number leaves the default.
struct ResponsivenessRule {
    static constexpr int kDefaultCheckMs = 15000;
    static constexpr qint64 kDefaultSilenceSecs = 200;
    static constexpr qint64 kDefaultConfirmMs = 45000;
    static constexpr const char* kCheckMsKey = "connection/responsivenessCheckMs";
    static constexpr const char* kSilenceSecsKey = "connection/handshakeSilenceSecs";
    static constexpr const char* kConfirmMsKey = "connection/suspectConfirmMs";

    int checkMs = kDefaultCheckMs;
    qint64 silenceSecs = kDefaultSilenceSecs;
    qint64 confirmMs = kDefaultConfirmMs;

    static ResponsivenessRule fromSettings(const IConnectionHost& host);
};
