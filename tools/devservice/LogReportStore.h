#pragma once

#include <QString>

#include "MultipartForm.h"
#include "ServiceSettings.h"
#include "ServiceState.h"

namespace DevService {

// Support log packages: stored under names the service makes, never the uploaded file name, with a
// size limit and a count limit per user.
class LogReportStore {
public:
    enum class Outcome { Stored, Invalid, TooLarge, TooMany, Unavailable, Failed };

    LogReportStore(ServiceState& state, const ServiceSettings& settings);

    Outcome store(const QString& userId, const MultipartForm& form, QString& reportId);

    // Test switch: answer every upload with 503.
    void setUnavailable(bool unavailable) { unavailable_ = unavailable; }
    qint64 limitBytes() const { return settings_.reportLimitBytes; }

private:
    ServiceState& state_;
    const ServiceSettings& settings_;
    bool unavailable_ = false;
};

}  // namespace DevService
