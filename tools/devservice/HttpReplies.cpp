/*
 * Builds the service's JSON and HTML answers and reads headers, cookies and JSON bodies out of
 * requests. A page is put together in one go: title, body and the one stylesheet go into a fixed
 * frame, and the same stylesheet bytes are hashed into the policy header sent along with it. The
 * readers build on each other: the bearer token and the cookies both come through the case-blind
 * header lookup. They report what is missing or malformed as an empty value or nothing, so callers
 * need no error handling beyond that check.
 */
#include "HttpReplies.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QList>

namespace DevService {

QHttpServerResponse jsonReply(const QJsonObject& body, QHttpServerResponse::StatusCode status) {
    return QHttpServerResponse(QByteArrayLiteral("application/json"),
                               QJsonDocument(body).toJson(QJsonDocument::Compact), status);
}

// Escapes <, >, & and the double quote but not the single quote, so an attribute holding the
// result must be written in double quotes.
QString htmlEscape(const QString& text) { return text.toHtmlEscaped(); }

namespace {

// The product's colours in both schemes; one column that fits a phone and stays narrow on a desktop.
const char kPageStyle[] =
    ":root{color-scheme:light dark;--bg:#eef2f7;--card:#ffffff;--text:#1f2937;--muted:#5b6472;--primary:#2f6fed;"
    "--border:#d5dbe5;--error:#c0392b}"
    "@media (prefers-color-scheme:dark){:root{--bg:#111827;--card:#1f2633;--text:#e5e7eb;--muted:#a3acb9;"
    "--primary:#4f8bff;--border:#374151;--error:#ff7b6b}}"
    "*{box-sizing:border-box}"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;padding:16px;"
    "background:var(--bg);color:var(--text);font:16px/1.5 system-ui,-apple-system,'Segoe UI',sans-serif}"
    "main{width:100%;max-width:420px;background:var(--card);border:1px solid var(--border);border-radius:16px;"
    "padding:28px 24px}"
    ".brand{margin:0;color:var(--primary);font-weight:700;letter-spacing:.02em}"
    "h1{margin:4px 0 20px;font-size:1.5rem}"
    "label{display:block;margin:14px 0 6px;font-weight:600}"
    "input{width:100%;padding:12px;border:1px solid var(--border);border-radius:10px;background:var(--bg);"
    "color:var(--text);font:inherit}"
    "input:focus{outline:2px solid var(--primary);outline-offset:1px}"
    "button,a.button{display:block;width:100%;margin-top:22px;padding:13px;border:0;border-radius:12px;"
    "background:var(--primary);color:#fff;font:inherit;font-weight:700;text-align:center;text-decoration:none;"
    "cursor:pointer}"
    ".hint{color:var(--muted);font-size:.9rem;margin:6px 0 0}"
    ".error{color:var(--error);font-weight:600;margin:0 0 8px}";

// The page's one style, allowed by its hash: the policy keeps everything else out, inline or fetched.
const QByteArray& contentSecurityPolicy() {
    // Built on the first call and reused, since the stylesheet never changes while the program
    // runs. The hash covers exactly the bytes between the style tags: a space or line break added
    // there in htmlReply would make browsers drop the whole style.
    static const QByteArray policy =
        "default-src 'none'; style-src 'sha256-" +
        QCryptographicHash::hash(QByteArray(kPageStyle), QCryptographicHash::Sha256).toBase64() +
        "'; form-action 'self' quillmere:; frame-ancestors 'none'; base-uri 'none'";
    return policy;
}

}  // namespace

// The title is escaped here, but bodyHtml goes in as it stands, so callers must pass text from
// outside through htmlEscape first.
QHttpServerResponse htmlReply(const QString& title, const QString& bodyHtml, QHttpServerResponse::StatusCode status) {
    // One arg call with all three values replaces the markers in a single pass. Chained calls
    // would scan text already inserted, so a title containing %2 would take in the body.
    const QString page =
        QStringLiteral(
            "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>%1</title>"
            "<style>%3</style></head><body><main><p class=\"brand\">Quillmere</p><h1>%1</h1>%2</main></body></html>")
            .arg(htmlEscape(title), bodyHtml, QString::fromLatin1(kPageStyle));
    QHttpServerResponse response(QByteArrayLiteral("text/html; charset=utf-8"), page.toUtf8(), status);
    // The sign-in form may redirect to the program's own link, which a policy of 'self' alone would block.
    response.addHeader("Content-Security-Policy", contentSecurityPolicy());
    // Keeps browsers and proxies from storing the page.
    response.addHeader("Cache-Control", "no-store");
    return response;
}

// The first match wins when a header is repeated. A missing header and an empty one both come back
// empty, so callers cannot tell them apart.
QByteArray headerValue(const QHttpServerRequest& request, const QByteArray& name) {
    for (const auto& [key, value] : request.headers()) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

QByteArray bearerToken(const QHttpServerRequest& request) {
    const QByteArray authorization = headerValue(request, "Authorization").trimmed();
    // The scheme is matched with its exact case and one space, seven characters in all: "Bearer
    // abc" gives "abc", while "bearer abc" gives nothing.
    if (!authorization.startsWith("Bearer ")) return {};
    return authorization.mid(7).trimmed();
}

QByteArray cookieValue(const QHttpServerRequest& request, const QByteArray& name) {
    return cookieFromHeader(headerValue(request, "Cookie"), name);
}

QByteArray cookieFromHeader(const QByteArray& cookieHeader, const QByteArray& name) {
    for (const QByteArray& item : cookieHeader.split(';')) {
        const QByteArray trimmed = item.trimmed();
        // Comparing with the '=' included keeps "sid" from matching "sid2=1". Only the first '='
        // separates, so "a=1; sid=x=y" gives "x=y" for sid. Cookie names are case-sensitive,
        // unlike header names.
        if (trimmed.startsWith(name + '=')) return trimmed.mid(name.size() + 1);
    }
    return {};
}

std::optional<QJsonObject> jsonBody(const QHttpServerRequest& request) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body(), &error);
    // An empty body is a parse error, and an array is valid JSON but no object; both give nothing,
    // while "{}" gives an empty object.
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

}  // namespace DevService
