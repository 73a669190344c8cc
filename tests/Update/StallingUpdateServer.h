#pragma once

#include <QByteArray>
#include <QString>
#include <QTcpServer>

// A loopback http server whose transfers hang: a request for a releases file gets the feed given in full (none:
// no answer at all), a request for anything else the headers and the first half of the package given, and then
// nothing more. Asked to, it sends the package whole and stops answering for the feed later on.
class StallingUpdateServer {
public:
    explicit StallingUpdateServer(QByteArray feed = {}, QByteArray package = {});

    bool listen();
    // The feed base below which it answers.
    QString base() const;
    int requests() const { return requests_; }
    void sendPackageWhole() { wholePackage_ = true; }
    // Later requests for the feed get no answer.
    void stopAnsweringForTheFeed() { feed_.clear(); }

private:
    QTcpServer server_;
    QByteArray feed_;
    QByteArray package_;
    int requests_ = 0;
    bool wholePackage_ = false;
};
