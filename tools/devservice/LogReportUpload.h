#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryFile>

#include "LogReportStore.h"
#include "RequestSizeGuard.h"

namespace DevService {

// A log report's body written to a file as it arrives, then read from that file mapped (never copied
// into memory) and stored: however many reports come at once, the service holds none of them.
class LogReportUpload : public StreamedBody {
public:
    LogReportUpload(LogReportStore& reports, QString userId, QByteArray contentType);

    bool take(QByteArrayView bytes) override;
    Answer finish() override;

private:
    LogReportStore& reports_;
    QString userId_;
    QByteArray contentType_;
    QTemporaryFile file_;
    bool writing_ = false;
};

}  // namespace DevService
