#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>
#include <vector>

namespace DevService {

// One stored analytics row: an event (insertId set) or a profile update (operation set). Rows whose
// user no signed-in link vouches for go to the unverified tables, kept apart from the others.
struct AnalyticsRow {
    QString token;
    QString insertId;
    QString distinctId;
    QString sessionId;
    QString event;
    QString operation;
    QString body;  // the event's properties or the whole profile update, as JSON
    bool verified = false;
    QString caller;   // the sender's callerKey: an IPv4 address, an IPv6 /64
    QString network;  // the sender's networkShareKey: an IPv4 /24, an IPv6 /56
};

// The analytics database on a thread of its own: rows are queued from the event loop and written in
// transactions of bounded size (WAL, synchronous=NORMAL), so that ingestion costs the loop no disk wait.
// The database keeps rows for a set time, and its files on disk (free pages and the WAL included) stay
// within a size: unverified rows go first, and within each table the oldest rows of the network holding the
// most, so that senders spread over many addresses of a few networks cannot make a heavy user elsewhere the one
// trimmed.
class AnalyticsWriter : public QObject {
    Q_OBJECT

public:
    struct Limits {
        qint64 maxStoredBytes = 512LL * 1024 * 1024;
        qint64 keepSeconds = 90LL * 24 * 3600;
        int maxQueuedRows = 20000;
        int flushMs = 200;
    };

    AnalyticsWriter(QString path, Limits limits);
    ~AnalyticsWriter() override;
    AnalyticsWriter(const AnalyticsWriter&) = delete;
    AnalyticsWriter& operator=(const AnalyticsWriter&) = delete;

    // Opens the database on the writer's thread and waits for it.
    bool open(QString& error);
    // Queues rows; false (nothing queued) while too many wait already.
    bool enqueue(std::vector<AnalyticsRow> rows);
    // A link signed in as the user now comes from the caller: the user's unverified rows from that caller that
    // arrived at sinceSeconds (epoch) or later, queued ones included, become verified. Returns at once.
    void vouch(const QString& distinctId, const QString& caller, qint64 sinceSeconds);
    // Writes what is queued; returns once that and everything asked of the writer before is done.
    void settle();

private:
    void openHere(QString& error, bool& opened);
    void flush();
    void write(const std::vector<AnalyticsRow>& rows, size_t first, size_t end);
    void moveToVerified(const QString& distinctId, const QString& caller, qint64 sinceSeconds);
    bool expireOldRows();
    void keepWithinSize();
    bool trimLargestNetwork(const char* table);
    qint64 storedBytes() const;  // what the rows take, free pages left out
    qint64 walBytes() const;

    QString path_;
    Limits limits_;
    QString connectionName_;
    QThread thread_;
    QObject* worker_ = nullptr;  // lives on thread_
    QTimer* timer_ = nullptr;    // on thread_
    QMutex mutex_;
    std::vector<AnalyticsRow> queued_;
    qint64 lastExpirySeconds_ = 0;
};

}  // namespace DevService
