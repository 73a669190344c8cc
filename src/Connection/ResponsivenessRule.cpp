/*
 * Builds the rule from the settings store, one value at a time, so that one unusable setting falls
 * back to its own default without touching the others. An absent key is silent, while an accepted
 * or rejected value is logged.
 */
#include "Connection/ResponsivenessRule.h"

#include <limits>

#include "Connection/IConnectionHost.h"
#include "Utils/SourceLog.h"

namespace {

qint64 positiveSetting(const IConnectionHost& host, const char* key, qint64 fallback) {
    const QVariant value = host.setting(QString::fromLatin1(key));
    if (!value.isValid()) return fallback;
    bool isNumber = false;
    const qint64 number = value.toLongLong(&isNumber);
    // The upper limit exists because checkMs is cast to int: a larger number would not survive the
    // cast. Zero is refused as well.
    if (isNumber && number > 0 && number <= std::numeric_limits<int>::max()) {
        logInfo(QStringLiteral("ClientConnectionManager: %1 is set to %2").arg(QLatin1String(key)).arg(number));
        return number;
    }
    logWarning(QStringLiteral("ClientConnectionManager: Ignoring %1 = \"%2\": not a positive number")
                   .arg(QLatin1String(key), value.toString()));
    return fallback;
}

}  // namespace

ResponsivenessRule ResponsivenessRule::fromSettings(const IConnectionHost& host) {
    ResponsivenessRule rule;
    rule.checkMs = static_cast<int>(positiveSetting(host, kCheckMsKey, kDefaultCheckMs));
    rule.silenceSecs = positiveSetting(host, kSilenceSecsKey, kDefaultSilenceSecs);
    rule.confirmMs = positiveSetting(host, kConfirmMsKey, kDefaultConfirmMs);
    rule.healthFailureSecs = positiveSetting(host, kHealthFailureSecsKey, kDefaultHealthFailureSecs);
    return rule;
}
