#pragma once

#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <functional>
#include <mutex>

#include "UpdateRelease.h"

class QNetworkReply;

// Times without data and the feed's size limit.
struct UpdateFeedLimits {
    int feedTimeoutMs = 30000;
    int packageTimeoutMs = 60000;
    qint64 feedBytes = 8388608;
};

// Fetches the releases file and the packages of the update feed with Qt's network stack: fixed time-outs
// without data, no HTTP/2, never a cached answer, https over the OpenSSL back end (which trusts the
// deployment's extra CA certificates), plain http only towards this computer, a size limit for the feed and the
// listed size for a package, plain file names only. A package is written under a temporary name, checked
// against the listed SHA-256 and by UpdatePackageVerifier, and only then renamed to its path. Each operation
// blocks on a local event loop, so it runs on any thread; a failure leaves one text for takeLastError.
class UpdateFeedSource {
public:
    using Limits = UpdateFeedLimits;
    using Progress = std::function<void(quint16 percentage)>;

    static constexpr const char* kRefused = "Update package refused:";

    explicit UpdateFeedSource(QUrl baseUrl, Limits limits = {});

    // The feed's text, or an empty text on failure.
    QByteArray fetchFeed(const QString& fileName);
    // True when the package is stored at localPath and accepted. Progress moves in steps of 5 per cent.
    bool downloadPackage(const UpdateAsset& asset, const QString& localPath, const Progress& progress);

    QString takeLastError();

    // Makes OpenSSL Qt's TLS back end; the program calls it once before any network use.
    static bool selectSystemTlsBackend();
    static QString systemTlsBackendName();
    // The URL of a feed file below the base; empty (and error set) for a name that is not plain.
    QUrl resolveFileUrl(const QString& fileName, QString& error) const;
    // https over the system TLS, or http to a loopback address; anything else is refused with error set.
    static bool isAllowedTransport(const QUrl& url, QString& error);

private:
    void setLastError(const QString& error);
    void clearLastError();
    QNetworkRequest makeRequest(const QUrl& url, int timeoutMs) const;
    static QString describeFailure(QNetworkReply* reply, const QString& what, const QString& error);

    QUrl baseUrl_;
    Limits limits_;
    std::mutex errorLock_;
    QString lastError_;
};

// True for a name the feed may use for a file: "^[A-Za-z0-9_+-][A-Za-z0-9._+-]*$".
bool isPlainUpdateFileName(const QString& name);
