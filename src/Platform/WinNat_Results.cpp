/*
 * Carries the outcome of a check out of the module: log lines go to Logger and standard output,
 * and the result goes into properties of the application object. runCheckCommand ties these
 * together by running the checks, saving the result, logging a summary and returning the status as
 * a number.
 */
#include <QCoreApplication>
#include <QStringList>
#include <QVariant>
#include <cstdio>

#include "Platform/WinNat.h"
#include "Utils/Logger.h"

namespace WinNat {
namespace {

// Every line also goes to standard output, so that whoever runs the check command sees the outcome.
void echo(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Standard output is buffered when it goes to a pipe or file; flushing shows each line before
    // a step that may take minutes.
    std::fflush(stdout);
}

// Names that the application class does not declare become dynamic properties, so a misspelt name
// raises no error and simply makes another property.
void setProperty(const char* name, const QVariant& value) {
    if (QCoreApplication* application = QCoreApplication::instance()) application->setProperty(name, value);
}

}  // namespace

// The text is passed on unchanged; the "[WinNAT]" prefix is written by the callers.
void logInfo(const std::string& line) {
    Logger::info(QString::fromStdString(line), QString(), 0);
    echo(line);
}

void logWarning(const std::string& line) {
    Logger::warning(QString::fromStdString(line), QString(), 0);
    echo(line);
}

void logError(const std::string& line) {
    Logger::error(QString::fromStdString(line), QString(), 0);
    echo(line);
}

const char* statusName(Status status) {
    switch (status) {
        case Status::Ready:
            return "Ready";
        case Status::HardwareNotSupported:
            return "HardwareNotSupported";
        case Status::UnsupportedEdition:
            return "UnsupportedEdition";
        case Status::FeaturesMissing:
            return "FeaturesMissing";
        case Status::ProviderFilesMissing:
            return "ProviderFilesMissing";
        case Status::ServiceUnavailable:
            return "ServiceUnavailable";
        case Status::AutoInstallInitiated:
            return "AutoInstallInitiated";
    }
    // Reached for numbers outside the enum, which the int overload lets in: 42 gives "Unknown".
    // The switch has no default, so compilers can warn when a new status lacks a case.
    return "Unknown";
}

// The property names are plain strings that readers must match exactly. Each call overwrites every
// property, so they describe the latest saved run only.
void saveCheckResult(const CheckResult& result) {
    QStringList missing;
    for (const auto& feature : result.missingFeatures) missing << QString::fromStdString(feature);
    const QString message = QString::fromStdString(result.message);
    setProperty("WinNatStatus", static_cast<int>(result.status));
    setProperty("WinNatEditionId", QString::fromStdString(result.editionId));
    setProperty("WinNatVirtualizationEnabled", result.virtualizationEnabled);
    setProperty("WinNatSecondLevelTranslation", result.secondLevelTranslation);
    // Derived here from two flags, and false when either is unknown, since unknown is stored as
    // false.
    setProperty("WinNatHardwareReady", result.virtualizationEnabled && result.secondLevelTranslation);
    setProperty("WinNatFeaturesReady", result.featuresReady);
    setProperty("WinNatProviderFilesReady", result.providerFilesReady);
    setProperty("WinNatNetNatClassReady", result.netNatClassReady);
    setProperty("WinNatServiceReady", result.serviceReady);
    setProperty("WinNatMissingFeatures", missing);
    setProperty("WinNatStatusMessage", message);
    setProperty("WinNatRemediationAttempted", result.remediationAttempted);
    setProperty("WinNatOptionalFeatureCheckAttempted", result.optionalFeatureCheckAttempted);
    setProperty("WinNatRestartInitiated", result.restartInitiated);
    // The sign is kept, so 0x80070015 is stored as -2147024875 rather than as a positive number.
    setProperty("WinNatLastErrorCode", static_cast<qint64>(result.lastErrorCode));
    setProperty("WinNatLastRunMessage", message);
}

// The result is saved before the summary is logged. A run that could not make a NAT chain prints
// "[WinNAT] Result: ProviderFilesMissing (exit code 4)" and returns 4.
int runCheckCommand(bool attemptRemediation, ISystem& system) {
    const CheckResult result = runEligibilityChecks(attemptRemediation, system);
    saveCheckResult(result);
    const int number = static_cast<int>(result.status);
    logInfo(std::string("[WinNAT] Result: ") + statusName(result.status) + " (exit code " + std::to_string(number) +
            ")");
    if (!result.message.empty()) logInfo("[WinNAT] Detail: " + result.message);
    return number;
}

}  // namespace WinNat
