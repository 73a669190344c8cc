#include "UpdateFeedFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace DevService {
namespace {

bool isPlainName(const QString& name) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_+-][A-Za-z0-9._+-]*$"));
    return plain.match(name).hasMatch();
}

}  // namespace

UpdateFeedFiles::UpdateFeedFiles(QString folder) : folder_(std::move(folder)) {}

void UpdateFeedFiles::install(QHttpServer& server) const {
    server.route("/updates/<arg>", QHttpServerRequest::Method::Get,
                 [this](const QString& name) { return serve(name); });
}

QHttpServerResponse UpdateFeedFiles::serve(const QString& name) const {
    using Status = QHttpServerResponder::StatusCode;
    if (!isPlainName(name)) return QHttpServerResponse(Status::NotFound);
    const QFileInfo info(folder_ + QLatin1Char('/') + name);
    if (info.isSymLink() || !info.isFile()) return QHttpServerResponse(Status::NotFound);
    QFile file(info.filePath());
    if (!file.open(QIODevice::ReadOnly)) return QHttpServerResponse(Status::NotFound);
    const QByteArray type = name.endsWith(QLatin1String(".json")) ? "application/json" : "application/octet-stream";
    QHttpServerResponse response(type, file.readAll());
    response.addHeader("Cache-Control", "no-store");
    return response;
}

}  // namespace DevService
