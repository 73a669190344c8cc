/*
 * Sends what is known about a signed-in user to Mixpanel as profile updates, apart from the event
 * queue. sendUserProfile builds three updates and postProfile posts each on its own, so one can
 * fail while the others are applied. The outcome is only logged: nothing here is queued, counted
 * or retried, and a lost update waits for the next call of sendUserProfile.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "Analytics/AnalyticsPlatform.h"
#include "Analytics/QuillmereAnalyticsManager.h"
#include "Utils/Logger.h"

namespace Quillmere::Analytics {

// Splits the profile by how Mixpanel merges it: $set overwrites the latest values, $set_once keeps
// the first value ever stored, and $union adds to a list without duplicates. Each update needs
// both the project token and the user id, so nothing is sent if either is empty.
void QuillmereAnalyticsManager::sendUserProfile(const QString& token, const QString& id, const QString& email) {
    if (token.isEmpty() || id.isEmpty()) {
        Logger::warning(
            QStringLiteral("QuillmereAnalyticsManager: Cannot send user profile without projectId or userId"),
            QString(), 0);
        return;
    }
    // Read once, so that a user's very first profile has the same first_seen and last_seen.
    const QString now = nowText();
    QJsonObject latest{{"last_seen", now},
                       {"last_platform", Platform::osName()},
                       {"last_app_version", Platform::appVersion()},
                       {"$os", Platform::osName()},
                       {"$os_version", Platform::osVersion()},
                       {"last_windows_version", Platform::appVersion()}};
    QJsonObject first{{"first_seen", now}, {"first_platform", Platform::osName()}};
    // An unknown email is left out, because an empty one would overwrite the stored $email and
    // settle first_email as blank for good.
    if (!email.isEmpty()) {
        latest.insert("$email", email);
        first.insert("first_email", email);
    }
    postProfile(QStringLiteral("profile-set"),
                {{"$token", token}, {"$distinct_id", id}, {"$ip", "0"}, {"$set", latest}}, id, QStringLiteral("$set"));
    postProfile(QStringLiteral("profile-set-once"), {{"$token", token}, {"$distinct_id", id}, {"$set_once", first}}, id,
                QStringLiteral("$set_once"));
    // Sending the same platform again leaves the list as it is; a second platform is added beside
    // the first.
    postProfile(QStringLiteral("profile-union"),
                {{"$token", token},
                 {"$distinct_id", id},
                 {"$union", QJsonObject{{"platforms", QJsonArray{Platform::osName()}}}}},
                id, QStringLiteral("$union"));
}

void QuillmereAnalyticsManager::postProfile(const QString& fragment, const QJsonObject& update, const QString& id,
                                            const QString& label) {
    // A URL fragment is not part of an HTTP request, so all three updates reach the same /engage
    // address and the fragment only tells them apart locally.
    QNetworkRequest request(QUrl(apiBaseUrl + QStringLiteral("/engage#") + fragment, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("QuillmereVPN/1.0"));
    request.setRawHeader("Accept", "text/plain");
    request.setRawHeader("Connection", "close");
    request.setTransferTimeout(kTransferTimeoutMs);
    // The endpoint takes a list of updates, so even a single one is wrapped in an array.
    const QByteArray body = QJsonDocument(QJsonArray{update}).toJson(QJsonDocument::Compact);
    QNetworkReply* reply = networkManager->post(request, body);
    const bool isSet = label == QLatin1String("$set");
    connect(reply, &QNetworkReply::finished, this, [reply, id, label, isSet] {
        // Deletion waits until control is back in the event loop, so the reply can still be read
        // below.
        reply->deleteLater();
        const QByteArray answer = reply->readAll();
        const bool failed = reply->error() != QNetworkReply::NoError;
        // A request can succeed over HTTP and still be refused, so the body must also be 1. An
        // answer of 0 without a network error is therefore not accepted, and trimming allows for a
        // line break after the digit.
        const bool accepted = !failed && answer.trimmed() == "1";
        if (!isSet) {
            if (!accepted)
                Logger::warning(QStringLiteral("QuillmereAnalyticsManager: %1 profile update failed for %2: %3")
                                    .arg(label, id, QString::fromUtf8(answer)),
                                QString(), 0);
            return;
        }
        // For $set the log separates three outcomes: a failed request with its HTTP status, an
        // accepted update, and one that arrived but was refused. The other two labels share a
        // single warning above for both kinds of failure.
        if (failed)
            Logger::warning(
                QStringLiteral("QuillmereAnalyticsManager: Failed to send user profile $set for %1: %2 (HTTP "
                               "%3, body: %4)")
                    .arg(id, reply->errorString())
                    .arg(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())
                    .arg(QString::fromUtf8(answer)),
                QString(), 0);
        else if (accepted)
            Logger::info(
                QStringLiteral("QuillmereAnalyticsManager: Successfully updated user profile ($set) for: %1").arg(id),
                QString(), 0);
        else
            Logger::warning(QStringLiteral("QuillmereAnalyticsManager: Mixpanel rejected user profile $set for %1, "
                                           "response: %2")
                                .arg(id, QString::fromUtf8(answer)),
                            QString(), 0);
    });
    if (isSet)
        Logger::info(
            QStringLiteral("QuillmereAnalyticsManager: Sending user profile to Mixpanel for user: %1 (payload: %2 "
                           "bytes)")
                .arg(id)
                .arg(body.size()),
            QString(), 0);
}

}  // namespace Quillmere::Analytics
