/*
 * Takes a report's request body in pieces, spools it to a temporary file and turns the finished
 * file into a stored report and an HTTP answer. The constructor opens the file, take appends to
 * it, and finish hands it to a pool thread that parses the form and writes the report out. Control
 * then returns to the service's thread, where the store decides whether to keep the report and the
 * answer is sent. A failure while spooling is remembered and answered only in finish.
 */
#include "LogReportUpload.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>

#include "MultipartForm.h"

namespace DevService {
namespace {

StreamedBody::Answer jsonAnswer(int status, const QString& key, const QString& value) {
    return {status, QJsonDocument(QJsonObject{{key, value}}).toJson(QJsonDocument::Compact)};
}

StreamedBody::Answer error(int status, const QString& message) { return jsonAnswer(status, "error", message); }

StreamedBody::Answer answerFor(LogReportStore::Outcome outcome, const QString& reportId) {
    // No default label, so a compiler can warn when an outcome is added without its answer. Failed
    // leaves the switch for the 500 below.
    switch (outcome) {
        case LogReportStore::Outcome::Stored:
            return jsonAnswer(201, "id", reportId);
        case LogReportStore::Outcome::Invalid:
            return error(400, "invalid report format");
        case LogReportStore::Outcome::TooLarge:
            return error(413, "report too large");
        case LogReportStore::Outcome::TooMany:
            return error(429, "too many reports");
        case LogReportStore::Outcome::AccountFull:
            return error(429, "report quota used up");
        case LogReportStore::Outcome::Unavailable:
            return error(503, "try again later");
        case LogReportStore::Outcome::Failed:
            break;
    }
    return error(500, "report not stored");
}

// On a pool thread: the report in the body file, written out under its own name.
LogReportStore::Outcome writeReport(QTemporaryFile& file, const QByteArray& contentType, qint64 limitBytes,
                                    const QString& directory, ReportRecord& report) {
    const qint64 size = file.size();
    // An empty file cannot be mapped, so it is parsed as an empty view, finds no boundary and ends
    // as Invalid, not Failed.
    const uchar* mapped = size > 0 ? file.map(0, size) : nullptr;
    if (size > 0 && !mapped) return LogReportStore::Outcome::Failed;
    const auto form =
        MultipartForm::parse(contentType, QByteArrayView(reinterpret_cast<const char*>(mapped), mapped ? size : 0));
    const auto outcome =
        form ? LogReportStore::write(*form, limitBytes, directory, report) : LogReportStore::Outcome::Invalid;
    // The form's parts point into the mapping, so it may go only after write has copied the data
    // out; the form must not be read past this line.
    if (mapped) file.unmap(const_cast<uchar*>(mapped));
    return outcome;
}

}  // namespace

LogReportUpload::LogReportUpload(LogReportStore& reports, QString userId, QStringList places, QByteArray contentType)
    : reports_(reports),
      userId_(std::move(userId)),
      places_(std::move(places)),
      contentType_(std::move(contentType)),
      file_(std::make_shared<QTemporaryFile>(
          QDir(reports.incomingDirectory()).filePath(QStringLiteral("upload-XXXXXX")))) {
    // The directory has to exist before the open, which does not create it. If either step fails,
    // writing_ stays false and finish answers 500.
    writing_ = QDir().mkpath(reports.incomingDirectory()) && file_->open();
}

bool LogReportUpload::take(QByteArrayView bytes) {
    // Once a write fails or comes up short, writing_ stays false and later pieces are not written,
    // so a body with a gap never reaches the parser.
    writing_ = writing_ && file_->write(bytes.data(), bytes.size()) == bytes.size();
    return writing_;
}

void LogReportUpload::finish(std::function<void(const Answer&)> answer) {
    // Bytes still buffered must reach the file before it is mapped, and a disk that fills up at
    // this point shows here.
    if (!writing_ || !file_->flush()) return answer(error(500, "report not stored"));
    // The store lives as long as the service; the answer comes back on the service's thread.
    LogReportStore* reports = &reports_;
    // The task owns copies of what it needs and does not refer to this object, which may be gone
    // before it runs. The size limit and directory are read now, on the calling thread, so the
    // pool thread leaves the store's members alone.
    QThreadPool::globalInstance()->start(
        [reports, file = file_, contentType = contentType_, userId = userId_, places = places_,
         limit = reports_.limitBytes(), directory = reports_.reportsDirectory(), answer = std::move(answer)]() mutable {
            ReportRecord report;
            report.places = places;
            const LogReportStore::Outcome written = writeReport(*file, contentType, limit, directory, report);
            // The file and the answer (with what it holds of the connection) end on the service's thread.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [reports, userId, written, report, answer = std::move(answer), file = std::move(file)] {
                    // keep works on the store's shared state, hence only here and not on the pool
                    // thread. It gets a copy of the record, and the id that write gave it goes
                    // into the answer.
                    const LogReportStore::Outcome outcome =
                        written == LogReportStore::Outcome::Stored ? reports->keep(userId, report) : written;
                    answer(answerFor(outcome, report.id));
                },
                Qt::QueuedConnection);
        });
}

}  // namespace DevService
