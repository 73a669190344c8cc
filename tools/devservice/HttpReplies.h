#pragma once

#include <QByteArray>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace DevService {

// Small pieces shared by the public routes and the test-control API.
QHttpServerResponse jsonReply(const QJsonObject& body, QHttpServerResponse::StatusCode status);
QHttpServerResponse htmlReply(const QString& title, const QString& bodyHtml, QHttpServerResponse::StatusCode status);
QString htmlEscape(const QString& text);

// A request header, names compared without regard to case.
QByteArray headerValue(const QHttpServerRequest& request, const QByteArray& name);
QByteArray bearerToken(const QHttpServerRequest& request);
QByteArray cookieValue(const QHttpServerRequest& request, const QByteArray& name);
// One cookie of a Cookie header's text.
QByteArray cookieFromHeader(const QByteArray& cookieHeader, const QByteArray& name);
// The body as a JSON object, or nothing.
std::optional<QJsonObject> jsonBody(const QHttpServerRequest& request);

}  // namespace DevService
