#include "HttpReplies.h"

#include <QJsonDocument>
#include <QList>

namespace DevService {

QHttpServerResponse jsonReply(const QJsonObject& body, QHttpServerResponse::StatusCode status) {
    return QHttpServerResponse(QByteArrayLiteral("application/json"),
                               QJsonDocument(body).toJson(QJsonDocument::Compact), status);
}

QString htmlEscape(const QString& text) { return text.toHtmlEscaped(); }

QHttpServerResponse htmlReply(const QString& title, const QString& bodyHtml, QHttpServerResponse::StatusCode status) {
    const QString page = QStringLiteral(
                             "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%1</title></head>"
                             "<body><h1>%1</h1>%2</body></html>")
                             .arg(htmlEscape(title), bodyHtml);
    QHttpServerResponse response(QByteArrayLiteral("text/html; charset=utf-8"), page.toUtf8(), status);
    // Pages carry no outside scripts; keep them out of frames.
    response.addHeader("Content-Security-Policy", "default-src 'none'; form-action 'self'; frame-ancestors 'none'");
    response.addHeader("Cache-Control", "no-store");
    return response;
}

QByteArray headerValue(const QHttpServerRequest& request, const QByteArray& name) {
    for (const auto& [key, value] : request.headers()) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

QByteArray bearerToken(const QHttpServerRequest& request) {
    const QByteArray authorization = headerValue(request, "Authorization").trimmed();
    if (!authorization.startsWith("Bearer ")) return {};
    return authorization.mid(7).trimmed();
}

QByteArray cookieValue(const QHttpServerRequest& request, const QByteArray& name) {
    return cookieFromHeader(headerValue(request, "Cookie"), name);
}

QByteArray cookieFromHeader(const QByteArray& cookieHeader, const QByteArray& name) {
    for (const QByteArray& item : cookieHeader.split(';')) {
        const QByteArray trimmed = item.trimmed();
        if (trimmed.startsWith(name + '=')) return trimmed.mid(name.size() + 1);
    }
    return {};
}

std::optional<QJsonObject> jsonBody(const QHttpServerRequest& request) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

}  // namespace DevService
