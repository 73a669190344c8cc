// The account page opens in the browser through a one-time link the service makes for the signed-in user; the
// window never waits for the service's answer.
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "ISession.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "Signalling/AuthManager.h"
#include "Signalling/ServiceEndpoints.h"

using namespace MainAppLog;

namespace {

// Exactly one of the two is filled: the caller takes an empty link as the sign of failure and then
// shows the failure text.
struct LinkAnswer {
    QUrl link;
    // What the user is told when there is no usable link.
    QString failure;
};

// The first check that fails decides the answer. Technical detail goes to the log, while the user
// gets a plain sentence.
LinkAnswer readLinkAnswer(const QByteArray& body) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // Covers unparsable text, which gives a null document, as well as valid JSON that is not an
    // object, such as an array.
    if (!document.isObject()) {
        error(QStringLiteral("MainApp: Invalid JSON when generating account link: %1").arg(parseError.errorString()));
        return {{}, QStringLiteral("Received an invalid response from the account service.")};
    }
    // A missing key and a value that is not a string both come out as an empty string, so they
    // share one message.
    const QString text = document.object().value("url").toString();
    if (text.isEmpty()) {
        error("MainApp: Account link response missing 'url'");
        return {{}, QStringLiteral("Account service did not provide a link. Please try again.")};
    }
    // Strict parsing makes a malformed address invalid, where the default mode would try to repair
    // it.
    const QUrl link(text, QUrl::StrictMode);
    // Only a web page is opened: another scheme would hand the service's text to some other program.
    if (!link.isValid() || (link.scheme() != "https" && link.scheme() != "http") || link.host().isEmpty()) {
        error(QStringLiteral("MainApp: Account link is invalid: %1").arg(link.toString(QUrl::RemoveQuery)));
        return {{}, QStringLiteral("Received an invalid link from the account service.")};
    }
    // The expiry is optional: a missing or unreadable time gives an invalid QDateTime and the link
    // is accepted. A link expiring at 12:00+02:00 counts as expired from 10:00 UTC on, that
    // instant included.
    const QDateTime expires = QDateTime::fromString(document.object().value("expiresAt").toString(), Qt::ISODate);
    if (expires.isValid() && expires.toUTC() <= QDateTime::currentDateTimeUtc()) {
        warning(
            QStringLiteral("MainApp: Received expired account link (expiresAt=%1)").arg(expires.toString(Qt::ISODate)));
        return {{}, QStringLiteral("The generated link expired. Please try again.")};
    }
    return {link, {}};
}

}  // namespace

// A request that cannot be sent answers done before this returns; otherwise the reply handler
// answers it later. If this object is destroyed first, Qt drops the connection and done does not
// run.
void MainApp::openAccountManagement(std::function<void(bool opened, const QString& failure)> done) {
    AuthManager* holder = authManager && authManager->isLoggedIn() ? authManager->tokenHolder() : nullptr;
    if (!holder) {
        warning("MainApp: Cannot open account management - user not authenticated");
        return done(false, QStringLiteral("Please sign in to manage your account."));
    }
    const QString token = holder->getAuthToken();
    if (token.isEmpty()) {
        warning("MainApp: Cannot open account management - auth token missing");
        return done(false, QStringLiteral("Authentication token missing. Please sign in again."));
    }
    // A provider set in the environment takes precedence over the current endpoints. Either may
    // yield nothing, which leaves an empty URL for the check below to refuse.
    const auto endpoints = environment.serviceEndpoints ? environment.serviceEndpoints() : ServiceEndpoints::current();
    const QUrl endpoint = endpoints ? endpoints->httpUrl(QStringLiteral("/auth/one-time-link")) : QUrl();
    if (!endpoint.isValid() || endpoint.isEmpty()) {
        error(QStringLiteral("MainApp: Invalid account management endpoint: %1").arg(endpoint.toString()));
        return done(false, QStringLiteral("Account service endpoint is invalid."));
    }
    // Created on first use and kept for later requests; as a child of this object it is deleted
    // along with it.
    if (!accountLinkNetwork) accountLinkNetwork = new QNetworkAccessManager(this);
    QNetworkRequest request(endpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply* reply =
        accountLinkNetwork->post(request, QJsonDocument(QJsonObject{{"redirect", "/account"}}).toJson());
    connect(reply, &QNetworkReply::finished, this, [this, reply, done] {
        // The reply is still emitting its signal, so it must not be deleted directly. Scheduling
        // this first covers every return below, and the body stays readable until control is back
        // in the event loop.
        reply->deleteLater();
        // HTTP statuses such as 401 and 500 also arrive as errors, so only the body of a
        // successful answer is parsed.
        if (reply->error() != QNetworkReply::NoError) {
            error(QStringLiteral("MainApp: Failed to generate account link (%1)").arg(reply->errorString()));
            return done(false, QStringLiteral("Unable to generate a secure link. Please try again."));
        }
        const LinkAnswer answer = readLinkAnswer(reply->readAll());
        if (answer.link.isEmpty()) return done(false, answer.failure);
        // The link signs the browser in: its code stays out of the log.
        info(QStringLiteral("MainApp: Opening account management page via one-time link: %1")
                 .arg(answer.link.toString(QUrl::RemoveQuery)));
        // An unset browser hook is treated like one that reports failure.
        if (!environment.openBrowser || !environment.openBrowser(answer.link)) {
            error("MainApp: Failed to open account management URL in browser");
            return done(false, QStringLiteral("Unable to open the account page in your browser."));
        }
        done(true, {});
    });
}
