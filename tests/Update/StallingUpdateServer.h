#pragma once

#include <QByteArray>
#include <QString>
#include <QTcpServer>

// A loopback http server whose transfers hang: a request for a releases file gets the feed given in full (none:
// no answer at all), a request for anything else the headers and the first half of the package given, and then
// nothing more.
class StallingUpdateServer {
public:
    explicit StallingUpdateServer(QByteArray feed = {}, QByteArray package = {});

    bool listen();
    // The feed base below which it answers.
    QString base() const;
    int requests() const { return requests_; }

private:
    QTcpServer server_;
    QByteArray feed_;
    QByteArray package_;
    int requests_ = 0;
};
