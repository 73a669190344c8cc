/*
 * Drives the installed initdb and pg_ctl to bring up a database cluster that lives wholly inside
 * one directory: data, log and socket. start() hands the directory to the postgres user,
 * initialises the cluster, then launches it, and reports the first step that fails through its
 * error text. stop(), which the destructor also calls, shuts the server down and deletes the
 * directory.
 */
#include "PostgresServer.h"

#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "ServiceProcess.h"

namespace DevServiceTest {
namespace {

const QString kBin = QStringLiteral("/usr/lib/postgresql/15/bin");
const QString kRunuser = QStringLiteral("/usr/sbin/runuser");
// With TCP off, the port only names the socket file, .s.PGSQL.5433 in the directory.
constexpr int kPort = 5433;

// PostgreSQL refuses to run as root: everything runs as its own system user.
int asPostgres(const QString& program, const QStringList& arguments, QString& output) {
    return runProgram(kRunuser, QStringList{"-u", "postgres", "--", kBin + "/" + program} + arguments, 30000, &output);
}

}  // namespace

bool PostgresServer::installed() {
    return QFile::exists(kBin + "/initdb") && QFile::exists(kRunuser) && getpwnam("postgres") != nullptr;
}

PostgresServer::PostgresServer(QString directory) : directory_(std::move(directory)) {}

PostgresServer::~PostgresServer() { stop(); }

bool PostgresServer::start(QString& error) {
    const passwd* user = getpwnam("postgres");
    // initdb runs as postgres and creates data inside this directory, so that user must own it
    // first.
    if (!user || !QDir().mkpath(directory_) ||
        ::chown(directory_.toLocal8Bit().constData(), user->pw_uid, user->pw_gid) != 0) {
        error = QStringLiteral("cannot prepare %1 for the postgres user").arg(directory_);
        return false;
    }
    QString output;
    if (asPostgres("initdb", {"-D", directory_ + "/data", "--auth=trust", "-U", "postgres", "--no-sync"}, output) !=
        0) {
        error = "initdb failed: " + output;
        return false;
    }
    const QString options = QStringLiteral("-c listen_addresses='' -c unix_socket_directories=%1 -p %2 -c fsync=off")
                                .arg(directory_)
                                .arg(kPort);
    if (asPostgres("pg_ctl",
                   {"-D", directory_ + "/data", "-o", options, "-l", directory_ + "/server.log", "-w", "start"},
                   output) != 0) {
        error = "pg_ctl start failed: " + output;
        return false;
    }
    // Set only once pg_ctl has succeeded; after an earlier failure stop() skips the shutdown but
    // still deletes the directory.
    running_ = true;
    return true;
}

void PostgresServer::stop() {
    if (running_) {
        QString output;
        // Immediate mode skips the clean shutdown, which costs nothing as the data is deleted
        // next.
        asPostgres("pg_ctl", {"-D", directory_ + "/data", "-m", "immediate", "-w", "stop"}, output);
        running_ = false;
    }
    QDir(directory_).removeRecursively();
}

QString PostgresServer::databaseUrl() const {
    // In libpq the host parameter overrides localhost, and a value starting with a slash is a
    // socket directory.
    return QStringLiteral("postgresql://postgres@localhost:%1/postgres?host=%2").arg(kPort).arg(directory_);
}

}  // namespace DevServiceTest
