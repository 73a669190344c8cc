#include "UpdateFeedFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <optional>

#include "AddressKeys.h"
#include "FileDownload.h"
#include "HttpReplies.h"

namespace DevService {
namespace {

using Status = QHttpServerResponder::StatusCode;

bool isPlainName(const QString& name) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_+-][A-Za-z0-9._+-]*$"));
    return plain.match(name).hasMatch();
}

struct ByteRange {
    qint64 first = 0;
    qint64 length = 0;
};

// The one range of a "Range: bytes=..." header within a file of this size. Nothing when the header
// asks for no range the answer can honour (absent, several ranges, another unit): the whole file then.
// An unsatisfiable range gives a length of -1.
std::optional<ByteRange> requestedRange(const QByteArray& header, qint64 size) {
    static const QRegularExpression single(QStringLiteral("^bytes=(\\d{0,18})-(\\d{0,18})$"));
    const auto match = single.match(QString::fromLatin1(header.trimmed()));
    if (!match.hasMatch() || (match.capturedLength(1) == 0 && match.capturedLength(2) == 0)) return std::nullopt;
    if (match.capturedLength(1) == 0) {  // the last N bytes
        const qint64 suffix = std::min(match.captured(2).toLongLong(), size);
        if (suffix == 0) return ByteRange{0, -1};
        return ByteRange{size - suffix, suffix};
    }
    const qint64 first = match.captured(1).toLongLong();
    const qint64 last = match.capturedLength(2) ? std::min(match.captured(2).toLongLong(), size - 1) : size - 1;
    if (first >= size || last < first) return ByteRange{0, -1};
    return ByteRange{first, last - first + 1};
}

}  // namespace

UpdateFeedFiles::UpdateFeedFiles(QString folder) : folder_(std::move(folder)) {}

void UpdateFeedFiles::install(QHttpServer& server) {
    server.route("/updates/<arg>", QHttpServerRequest::Method::Get,
                 [this](const QString& name, const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                     serve(name, request, std::move(responder));
                 });
}

void UpdateFeedFiles::serve(const QString& name, const QHttpServerRequest& request, QHttpServerResponder&& responder) {
    if (!isPlainName(name)) return responder.write(Status::NotFound);
    const QFileInfo info(folder_ + QLatin1Char('/') + name);
    if (info.isSymLink() || !info.isFile()) return responder.write(Status::NotFound);
    auto file = std::make_unique<QFile>(info.filePath());
    if (!file->open(QIODevice::ReadOnly)) return responder.write(Status::NotFound);
    const qint64 size = file->size();
    const auto range = requestedRange(headerValue(request, "Range"), size);
    if (range && range->length < 0) {
        return responder.write(
            {{"Content-Range", "bytes */" + QByteArray::number(size)}, {"Cache-Control", "no-store"}},
            Status::RequestRangeNotSatisfiable);
    }
    const ByteRange sent = range.value_or(ByteRange{0, size});
    const QByteArray type = name.endsWith(QLatin1String(".json")) ? "application/json" : "application/octet-stream";
    if (sent.length == 0) return responder.write(QByteArray(), type, Status::Ok);
    const QStringList callers = callerKeys(request.remoteAddress());
    if (!downloads_.take(callers)) {
        return responder.write({{"Retry-After", "5"}, {"Cache-Control", "no-store"}}, Status::TooManyRequests);
    }
    responder.writeStatusLine(range ? Status::PartialContent : Status::Ok);
    responder.writeHeader("Content-Type", type);
    responder.writeHeader("Content-Length", QByteArray::number(sent.length));
    responder.writeHeader("Accept-Ranges", "bytes");
    responder.writeHeader("Cache-Control", "no-store");
    if (range) {
        responder.writeHeader("Content-Range", "bytes " + QByteArray::number(sent.first) + '-' +
                                                   QByteArray::number(sent.first + sent.length - 1) + '/' +
                                                   QByteArray::number(size));
    }
    FileDownload::start(std::move(responder), std::move(file), sent.first, sent.length,
                        [this, callers] { downloads_.release(callers); });
}

}  // namespace DevService
