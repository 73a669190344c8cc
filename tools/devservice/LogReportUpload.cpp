#include "LogReportUpload.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include "MultipartForm.h"

namespace DevService {
namespace {

StreamedBody::Answer jsonAnswer(int status, const QString& key, const QString& value) {
    return {status, QJsonDocument(QJsonObject{{key, value}}).toJson(QJsonDocument::Compact)};
}

StreamedBody::Answer error(int status, const QString& message) { return jsonAnswer(status, "error", message); }

}  // namespace

LogReportUpload::LogReportUpload(LogReportStore& reports, QString userId, QByteArray contentType)
    : reports_(reports),
      userId_(std::move(userId)),
      contentType_(std::move(contentType)),
      file_(QDir(reports.incomingDirectory()).filePath(QStringLiteral("upload-XXXXXX"))) {
    writing_ = QDir().mkpath(reports.incomingDirectory()) && file_.open();
}

bool LogReportUpload::take(QByteArrayView bytes) {
    writing_ = writing_ && file_.write(bytes.data(), bytes.size()) == bytes.size();
    return writing_;
}

StreamedBody::Answer LogReportUpload::finish() {
    if (!writing_ || !file_.flush()) return error(500, "report not stored");
    const qint64 size = file_.size();
    const uchar* mapped = size > 0 ? file_.map(0, size) : nullptr;
    if (size > 0 && !mapped) return error(500, "report not stored");
    const auto form =
        MultipartForm::parse(contentType_, QByteArrayView(reinterpret_cast<const char*>(mapped), mapped ? size : 0));
    if (!form) return error(400, "invalid report format");
    QString reportId;
    const LogReportStore::Outcome outcome = reports_.store(userId_, *form, reportId);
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

}  // namespace DevService
