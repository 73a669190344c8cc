#pragma once

#include <QHash>
#include <QHttpServer>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "AnalyticsWriter.h"
#include "CallerBudgets.h"

namespace DevService {

// The optional analytics ingestion paths: "/track" takes batches of events, "/engage" profile updates.
// Both are served only when the deployment names its project tokens; each event is kept once (by its
// token and insert id) in the state directory's analytics database, in arrival order. The project
// token ships with every program, so these paths are open to anyone: each caller has a request rate,
// and the user an event names counts only when a link signed in as that user comes, came within the
// last few minutes (the program's quit event follows the close of its link), or comes within the next few minutes
// (its profile precedes the link), from the caller's address; other events are kept apart as unverified.
class AnalyticsIngestion {
public:
    static constexpr int kMaxBatch = 50;
    // Fifty of the program's events, a kilobyte or two each, with room to spare: the HTTP server holds a body whole
    // until it is complete, so no more than that.
    static constexpr qsizetype kMaxBodyBytes = 256 * 1024;

    struct Limits {
        int requestsPerMinute = 120;  // per caller
        AnalyticsWriter::Limits storage;
    };
    // Whether a link of this user comes, or came within the last few minutes, from this caller key.
    using Verifier = std::function<bool(const QString& userId, const QString& caller)>;

    AnalyticsIngestion(const QString& stateDirectory, const QStringList& projectTokens, Limits limits,
                       Verifier verifier);

    bool open(QString& error);
    void install(QHttpServer& server);
    // A link signed in as the user has opened from the caller key. The program sends its profile as it starts, a
    // moment before its link opens: what the caller sent for the user within the last few minutes counts too.
    void linkOpened(const QString& userId, const QString& caller);
    // How far back an opening link vouches: as long as a closed one still does.
    static constexpr qint64 kVouchedBeforeLinkSeconds = 5 * 60;

    // Whether a request head is one of its posts, whose body may be up to kMaxBodyBytes.
    static bool isIngestion(const QByteArray& method, const QByteArray& path);

    static QString databasePath(const QString& stateDirectory);
    // How many requests reached "/track" and "/engage" since the start, whatever their answers.
    QJsonObject requestCounts() const;

private:
    QHttpServerResponse track(const QHttpServerRequest& request);
    QHttpServerResponse engage(const QHttpServerRequest& request);
    // Counts the request of the caller; false when the caller, or a wider network of an IPv6 caller, has
    // used its rate.
    bool admit(const QHostAddress& caller);

    QStringList projectTokens_;
    Limits limits_;
    Verifier verifier_;
    AnalyticsWriter writer_;
    CallerRate requests_;
    qint64 trackRequests_ = 0;
    qint64 engageRequests_ = 0;
};

}  // namespace DevService
