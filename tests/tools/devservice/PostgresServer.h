#pragma once

#include <QString>

namespace DevServiceTest {

// A throw-away PostgreSQL 15 cluster in a directory of the test: trust authentication, a Unix
// socket in the same directory, no TCP. Removed by stop().
class PostgresServer {
public:
    static bool installed();

    explicit PostgresServer(QString directory);
    ~PostgresServer();

    bool start(QString& error);
    void stop();
    // The service's --database-url for this cluster.
    QString databaseUrl() const;

private:
    QString directory_;
    bool running_ = false;
};

}  // namespace DevServiceTest
