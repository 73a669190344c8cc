#pragma once

#include <QHttpServer>
#include <QString>
#include <QStringList>

namespace DevService {

// The optional analytics ingestion paths: "/track" takes batches of events, "/engage" profile updates.
// Both are served only when the deployment names its project tokens; each event is kept once (by its
// token and insert id) in the state directory's analytics database, in arrival order, and every request's
// path is noted there, whatever its answer.
class AnalyticsIngestion {
public:
    static constexpr int kMaxBatch = 50;
    static constexpr qsizetype kMaxBodyBytes = 2 * 1024 * 1024;

    AnalyticsIngestion(const QString& stateDirectory, const QStringList& projectTokens);
    ~AnalyticsIngestion();
    AnalyticsIngestion(const AnalyticsIngestion&) = delete;
    AnalyticsIngestion& operator=(const AnalyticsIngestion&) = delete;

    bool open(QString& error);
    void install(QHttpServer& server);

    static QString databasePath(const QString& stateDirectory);

private:
    void recordRequest(const QString& path);
    QHttpServerResponse track(const QHttpServerRequest& request);
    QHttpServerResponse engage(const QHttpServerRequest& request);

    QString stateDirectory_;
    QStringList projectTokens_;
    QString connectionName_;
};

}  // namespace DevService
