#pragma once

#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

#include "UpdateRelease.h"

class QNetworkAccessManager;
class QNetworkReply;

// Times without data and the feed's size limit.
struct UpdateFeedLimits {
    int feedTimeoutMs = 30000;
    int packageTimeoutMs = 60000;
    qint64 feedBytes = 8388608;
};

// Fetches the releases file and the packages of the update feed, a web address or a local folder, with Qt's
// network stack: fixed time-outs
// without data, no HTTP/2, never a cached answer, https over the OpenSSL back end (which trusts the
// deployment's extra CA certificates), plain http only towards this computer, a size limit for the feed and the
// listed size for a package, plain file names only. A package download that breaks off goes on with a Range request
// from where it stopped, as long as each attempt brings bytes. A package is written under a temporary name, checked
// against the listed SHA-256 and by UpdatePackageVerifier (on a pool thread), and only then renamed to its path.
// Operations run on the event loop of the thread that made the source, one at a time, and never wait inside a
// call: each ends with its done callback, always called later from that loop. abort() ends the one under way at
// once, so quitting never waits for a silent server.
class UpdateFeedSource {
public:
    using Limits = UpdateFeedLimits;
    using Progress = std::function<void(quint16 percentage)>;
    // The feed's text, or an empty text and the failure.
    using FeedDone = std::function<void(const QByteArray& feed, const QString& error)>;
    // An empty text when the package is stored at its path and accepted, else the failure.
    using PackageDone = std::function<void(const QString& error)>;

    static constexpr const char* kRefused = "Update package refused:";
    static constexpr const char* kPartialSuffix = ".partial";

    // A package's signatures are checked against the maker's revocation list kept at revocationListPath (none
    // when empty), where a newer list that an accepted package ships is kept.
    explicit UpdateFeedSource(QUrl baseUrl, Limits limits = {}, QString revocationListPath = {});
    ~UpdateFeedSource();

    void fetchFeed(const QString& fileName, FeedDone done);
    // Progress moves in steps of 5 per cent.
    void downloadPackage(const UpdateAsset& asset, const QString& localPath, Progress progress, PackageDone done);
    // Ends the operation under way without calling its done: the connection is closed and a download's partial
    // file removed.
    void abort();
    bool isBusy() const { return operation_ != nullptr; }

    // Makes OpenSSL Qt's TLS back end; the program calls it once before any network use.
    static bool selectSystemTlsBackend();
    static QString systemTlsBackendName();
    // The URL of a feed file below the base; empty (and error set) for a name that is not plain.
    QUrl resolveFileUrl(const QString& fileName, QString& error) const;
    // https over the system TLS, or http to a loopback address; anything else is refused with error set.
    static bool isAllowedTransport(const QUrl& url, QString& error);
    // A feed is read over an allowed transport or from a local folder (a file: URL).
    static bool isAllowedFeed(const QUrl& url, QString& error);
    // The feed a text names: a URL with its scheme, or a local folder given as a path (made absolute).
    static QUrl feedUrlFromText(const QString& text);

private:
    struct Operation;
    struct PackageWrite;

    std::shared_ptr<Operation> begin();
    // Ends op: a failure is logged and its partial file removed; deliver runs later unless op is aborted first.
    void finish(const std::shared_ptr<Operation>& op, const QString& failure, std::function<void()> deliver);
    void startTransfer(const std::shared_ptr<Operation>& op, const QNetworkRequest& request);
    void acceptPackage(const std::shared_ptr<Operation>& op, const UpdateAsset& asset, const QString& localPath,
                       const QString& digest, PackageDone done);
    // Asks for the rest of the package after an interruption.
    void resume(const std::shared_ptr<Operation>& op, const QUrl& url, const std::shared_ptr<PackageWrite>& write,
                const QString& interruption);
    // Whether a resumed answer's first bytes go on where the package stopped; a server sending the whole file
    // again starts it over, anything else fails the operation.
    static bool continuesAt(Operation& state, PackageWrite& write);
    QNetworkRequest makeRequest(const QUrl& url, int timeoutMs) const;
    // error when one was found while data arrived; else a status a success would not have, else the network's.
    static QString describeFailure(QNetworkReply* reply, const QString& what, const QString& error,
                                   bool resumed = false);

    QUrl baseUrl_;
    Limits limits_;
    QString revocationListPath_;
    std::unique_ptr<QNetworkAccessManager> network_;
    std::shared_ptr<Operation> operation_;
};

// True for a name the feed may use for a file: "^[A-Za-z0-9_+-][A-Za-z0-9._+-]*$".
bool isPlainUpdateFileName(const QString& name);
