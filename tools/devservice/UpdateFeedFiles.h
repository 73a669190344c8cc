#pragma once

#include <QHttpServer>
#include <QString>

#include "CallerBudgets.h"

namespace DevService {

// The update feed: "/updates/NAME" answers with the file NAME of one folder (the releases file of each
// channel and the packages it lists). Only plain names of regular files directly in that folder are
// served. Files go out in pieces as each connection takes them, a single byte range when asked for
// one (a resumed download), and each caller has a few downloads at a time.
class UpdateFeedFiles {
public:
    explicit UpdateFeedFiles(QString folder);

    void install(QHttpServer& server);
    void serve(const QString& name, const QHttpServerRequest& request, QHttpServerResponder&& responder);

    static constexpr int kDownloadsPerCaller = 4;

private:
    QString folder_;
    HeldByCaller downloads_{kDownloadsPerCaller};  // under way, under each of the caller's keys
};

}  // namespace DevService
