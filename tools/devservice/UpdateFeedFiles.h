#pragma once

#include <QHttpServer>
#include <QString>

namespace DevService {

// The update feed: "/updates/NAME" answers with the file NAME of one folder (the releases file of each
// channel and the packages it lists). Only plain names of regular files directly in that folder are served.
class UpdateFeedFiles {
public:
    explicit UpdateFeedFiles(QString folder);

    void install(QHttpServer& server) const;
    QHttpServerResponse serve(const QString& name) const;

private:
    QString folder_;
};

}  // namespace DevService
