#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <functional>
#include <memory>

#include "LogReportStore.h"
#include "RequestSizeGuard.h"

namespace DevService {

// A log report's body written to a file as it arrives, then read from that file mapped (never copied
// into memory) and stored: however many reports come at once, the service holds none of them. Reading
// the body and writing the report out to disk happen on a pool thread, so the service goes on meanwhile.
class LogReportUpload : public StreamedBody {
public:
    // places: the caller's network and the places around it, which the store counts the report under.
    LogReportUpload(LogReportStore& reports, QString userId, QStringList places, QByteArray contentType);

    bool take(QByteArrayView bytes) override;
    void finish(std::function<void(const Answer&)> answer) override;

private:
    LogReportStore& reports_;
    QString userId_;
    QStringList places_;
    QByteArray contentType_;
    std::shared_ptr<QTemporaryFile> file_;  // the pool thread's too while it reads it
    bool writing_ = false;
};

}  // namespace DevService
