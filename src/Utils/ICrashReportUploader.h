#pragma once

#include <QMap>
#include <QString>

#include "Utils/CriticalErrorType.h"

// Sends one crash report with its log package attached.
class ICrashReportUploader {
public:
    virtual ~ICrashReportUploader() = default;
    // False when reporting is switched off (no place to send reports to).
    virtual bool isEnabled() const = 0;
    // Blocks until the report was accepted or refused; called on a worker thread.
    virtual bool uploadLogs(CriticalErrorType type, const QString& message, const QString& packagePath,
                            const QMap<QString, QString>& context) = 0;
};
