/*
 * Fetches the update feed and downloads packages from a web server or a local folder, and gives a
 * package its final name only after its size, digest and signature have been checked. One
 * Operation at a time is current in operation_: it owns the reply, the handlers and the partial
 * file, so dropping it ends the transfer. fetchFeed() and downloadPackage() set the handlers,
 * startTransfer() connects them to a reply, and finish() queues the caller's callback. Callbacks
 * that run later hold the operation weakly and compare it with operation_, which is how an abort
 * silences them. For https, the system TLS backend has to be selected first.
 */
#include "UpdateFeedSource.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslSocket>
#include <memory>

#include "Update/UpdatePackageVerifier.h"
#include "Utils/BlockingWork.h"
#include "Utils/Logger.h"
#include "Utils/NetworkUtils.h"

namespace {

constexpr const char* kSystemTlsBackend = "openssl";
constexpr int kProgressSteps = 20;  // 5 per cent each
// An interrupted package download goes on from where it stopped, as long as each attempt brought bytes.
constexpr int kMaxResumes = 16;

int statusOf(QNetworkReply* reply) { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

// The whole file, or for a resumed download the rest of it: no other request may take a part.
int successStatus(bool resumed) { return resumed ? 206 : 200; }

// A local folder's file has no status: it was read.
bool isSuccessfulReply(QNetworkReply* reply, bool resumed = false) {
    // For a local file the success of the read is the whole answer. It cannot count as a resumed
    // part, because a file reply carries no 206.
    if (reply->error() != QNetworkReply::NoError) return false;
    if (reply->url().isLocalFile()) return !resumed;
    return statusOf(reply) == successStatus(resumed);
}

// The connection broke or went silent: no answer of the server's said the transfer failed.
bool isInterrupted(QNetworkReply* reply) {
    // Qt numbers its connection errors below the proxy and content errors, so the comparison picks
    // out the first group. A transfer timeout arrives as OperationCanceledError and belongs to it,
    // but so does an abort() of our own; callers have to look at Operation::error first.
    return reply->error() != QNetworkReply::NoError && reply->error() < QNetworkReply::ProxyConnectionRefusedError;
}

// The first byte of a "Content-Range: bytes FIRST-LAST/SIZE" answer, or -1.
qint64 rangeStart(QNetworkReply* reply) {
    const QByteArray range = reply->rawHeader("Content-Range").trimmed();
    if (!range.startsWith("bytes ")) return -1;
    bool ok = false;
    // The number runs from after "bytes " to the dash: in "bytes 500-999/1000" the dash is at
    // index 9, so three characters are taken and the result is 500.
    const qint64 first = range.mid(6, range.indexOf('-') - 6).toLongLong(&ok);
    return ok ? first : -1;
}

// Work of a pool thread reported back on the application's thread.
template <typename F>
void postToApplication(F&& f) {
    if (QCoreApplication* application = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(application, std::forward<F>(f), Qt::QueuedConnection);
    }
}

}  // namespace

// The name comes from the feed and becomes part of a URL path. Slashes and percent signs are not
// in the set and a leading dot is refused, so "..", "a/b" and ".hidden" fail while "app-1.2.0.zip"
// passes.
bool isPlainUpdateFileName(const QString& name) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_+-][A-Za-z0-9._+-]*$"));
    return plain.match(name).hasMatch();
}

// One operation under way: its reply, the text of a failure found while data arrives, and a download's partial
// file, which goes with it unless it was accepted.
struct UpdateFeedSource::Operation {
    // A reply that goes away is closed first and tells nobody.
    struct ReplyCloser {
        void operator()(QNetworkReply* reply) const {
            // Disconnecting comes first because abort() emits finished at once, which would run
            // the handlers of an operation that is going away. Deletion is deferred, since this
            // may run inside one of the reply's own signals.
            QObject::disconnect(reply, nullptr, nullptr, nullptr);
            if (!reply->isFinished()) reply->abort();
            reply->deleteLater();
        }
    };

    std::unique_ptr<QNetworkReply, ReplyCloser> reply;
    QString error;
    // The handlers stay with the operation rather than the reply, so a resumed download goes on
    // with the same ones. They capture the operation as a plain pointer: a shared one stored here
    // would keep it alive forever.
    std::function<void()> onData;
    std::function<void()> onFinished;
    std::unique_ptr<QFile> file;
    QString partialPath;

    ~Operation() {
        // The reply goes first so that no more data arrives, then the file is closed, then it is
        // removed. An empty partialPath means there is nothing to remove.
        reply.reset();
        file.reset();
        if (!partialPath.isEmpty()) QFile::remove(partialPath);
    }
};

// Lives through all attempts of one download. received and digest cover the whole file so far,
// while attemptStart and attemptChecked belong to the current reply; an attemptStart of 0 means
// that the whole file was asked for.
struct UpdateFeedSource::PackageWrite {
    QCryptographicHash digest{QCryptographicHash::Sha256};
    qint64 received = 0;
    int lastReported = 0;
    qint64 attemptStart = 0;  // bytes held when the attempt under way began
    bool attemptChecked = false;
    int resumes = 0;
};

UpdateFeedSource::UpdateFeedSource(QUrl baseUrl, Limits limits, QString revocationListPath)
    : baseUrl_(std::move(baseUrl)),
      limits_(limits),
      revocationListPath_(std::move(revocationListPath)),
      network_(std::make_unique<QNetworkAccessManager>()) {}

UpdateFeedSource::~UpdateFeedSource() { abort(); }

// Silent towards the caller: the done callback of the dropped operation is not called, and its
// partial file is removed with it.
void UpdateFeedSource::abort() {
    if (!operation_) return;
    Logger::info(QStringLiteral("Update transfer aborted"), QString(), 0);
    operation_.reset();
}

// Has to run before anything uses TLS, because Qt does not change the backend once one is in use.
// isAllowedTransport() refuses https while another backend is active.
bool UpdateFeedSource::selectSystemTlsBackend() {
    const QString wanted = systemTlsBackendName();
    if (!QSslSocket::availableBackends().contains(wanted)) {
        Logger::error(QStringLiteral("TLS backend %1 is not available (available: %2)")
                          .arg(wanted, QSslSocket::availableBackends().join(QStringLiteral(", "))),
                      QString(), 0);
        return false;
    }
    if (!QSslSocket::setActiveBackend(wanted)) {
        Logger::error(QStringLiteral("Could not make %1 the TLS backend; %2 is already in use")
                          .arg(wanted, QSslSocket::activeBackend()),
                      QString(), 0);
        return false;
    }
    Logger::info(QStringLiteral("TLS backend: %1").arg(QSslSocket::activeBackend()), QString(), 0);
    return true;
}

QString UpdateFeedSource::systemTlsBackendName() { return QString::fromLatin1(kSystemTlsBackend); }

QUrl UpdateFeedSource::resolveFileUrl(const QString& fileName, QString& error) const {
    if (!isPlainUpdateFileName(fileName)) {
        error = QStringLiteral("Refusing update file name '%1'").arg(fileName);
        return {};
    }
    QUrl url = baseUrl_;
    // The path is taken and set again in decoded form, so escaped characters in the base survive
    // the round trip. A base path of /updates with the name feed.json gives /updates/feed.json,
    // with or without a slash at the end of the base; query and fragment are dropped.
    QString path = url.path(QUrl::FullyDecoded);
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    url.setPath(path + fileName, QUrl::DecodedMode);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

bool UpdateFeedSource::isAllowedTransport(const QUrl& url, QString& error) {
    if (!NetworkUtils::keepsTrafficPrivate(url)) {
        error = QStringLiteral("Refusing %1: updates come over https, or over http only from this computer")
                    .arg(url.toDisplayString());
        return false;
    }
    if (url.scheme().toLower() == QLatin1String("https") && QSslSocket::activeBackend() != systemTlsBackendName()) {
        error = QStringLiteral("Updates need the system TLS (%1), but %2 is in use")
                    .arg(systemTlsBackendName(), QSslSocket::activeBackend());
        return false;
    }
    return true;
}

// Local folders are allowed only as the starting point. Redirects are checked with
// isAllowedTransport() directly, so this exception does not extend to them.
bool UpdateFeedSource::isAllowedFeed(const QUrl& url, QString& error) {
    return url.isLocalFile() || isAllowedTransport(url, error);
}

// Text without a scheme is taken as a path, and a relative one is resolved against the working
// directory.
QUrl UpdateFeedSource::feedUrlFromText(const QString& text) {
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.scheme().isEmpty()) return url;
    return QUrl::fromLocalFile(QFileInfo(text).absoluteFilePath());
}

QNetworkRequest UpdateFeedSource::makeRequest(const QUrl& url, int timeoutMs) const {
    QNetworkRequest request(url);
    // The timeout counts silence, not the length of the transfer: a slow download goes on as long
    // as bytes keep coming.
    request.setTransferTimeout(timeoutMs);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // With this policy Qt waits at each redirect for redirectAllowed(), which gives the handler in
    // startTransfer() the chance to refuse the target.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("Quillmere/%1").arg(QCoreApplication::applicationVersion()));
    return request;
}

QString UpdateFeedSource::describeFailure(QNetworkReply* reply, const QString& what, const QString& error,
                                          bool resumed) {
    // The order matters. A failure found here ends in abort(), which the reply reports as
    // cancelled, so the stored text must win or the message would blame a silent server. A status
    // that was expected, as when the connection breaks halfway through a 200, falls through to the
    // network error.
    if (!error.isEmpty()) return QStringLiteral("%1 failed: %2").arg(what, error);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != successStatus(resumed)) {
        return QStringLiteral("%1 failed: StatusCode(%2) %3")
            .arg(what)
            .arg(status.toInt())
            .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    }
    if (reply->error() == QNetworkReply::OperationCanceledError) {
        return QStringLiteral("%1 failed: no data for too long").arg(what);
    }
    return QStringLiteral("%1 failed: %2").arg(what, reply->errorString());
}

std::shared_ptr<UpdateFeedSource::Operation> UpdateFeedSource::begin() {
    if (operation_) Logger::warning(QStringLiteral("An update transfer was still under way"), QString(), 0);
    // An operation still current is dropped as by abort(): its reply is closed and its caller
    // hears nothing.
    operation_ = std::make_shared<Operation>();
    return operation_;
}

// Closes the reply and the file at once, and on failure removes the partial file. The callback is
// queued even when the request was refused before it started, so done does not run inside
// fetchFeed() or downloadPackage().
void UpdateFeedSource::finish(const std::shared_ptr<Operation>& op, const QString& failure,
                              std::function<void()> deliver) {
    if (!failure.isEmpty()) Logger::error(failure, QString(), 0);
    op->reply.reset();
    op->file.reset();
    if (!failure.isEmpty() && !op->partialPath.isEmpty()) {
        QFile::remove(op->partialPath);
        op->partialPath.clear();
    }
    // The operation stays the current one until its caller hears of it, so an abort meanwhile still silences it.
    QMetaObject::invokeMethod(
        network_.get(),
        [this, weak = std::weak_ptr<Operation>(op), deliver = std::move(deliver)] {
            const auto held = weak.lock();
            if (!held || held != operation_) return;
            // Cleared before the callback, which may start the next transfer; clearing afterwards
            // would drop that new operation.
            operation_.reset();
            deliver();
        },
        Qt::QueuedConnection);
}

void UpdateFeedSource::startTransfer(const std::shared_ptr<Operation>& op, const QNetworkRequest& request) {
    // When a download resumes, this also closes the reply of the broken attempt.
    op->reply.reset(network_->get(request));
    QNetworkReply* raw = op->reply.get();
    Operation* state = op.get();
    // Redirects are followed only to an allowed transport, and never from https to anything less. The reply
    // already names the target when it tells of a redirect, so where it came from is kept here.
    QObject::connect(
        raw, &QNetworkReply::redirected, raw,
        [state, raw, from = std::make_shared<QUrl>(request.url())](const QUrl& target) {
            // A target may be relative, so it is resolved against the last accepted address. That
            // is why from moves along with each hop.
            const QUrl next = from->resolved(target);
            QString refusal;
            const bool lessSafe = from->scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
                                  next.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
            if (!lessSafe && UpdateFeedSource::isAllowedTransport(next, refusal)) {
                *from = next;
                emit raw->redirectAllowed();
                return;
            }
            // The first reason is kept, and it is set before abort(), because abort() emits
            // finished, whose handler reads it.
            if (state->error.isEmpty()) {
                state->error = lessSafe ? QStringLiteral("redirected from https to %1").arg(next.toDisplayString())
                                        : QStringLiteral("redirected: %1").arg(refusal);
            }
            raw->abort();
        });
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [state] { state->onData(); });
    // The handlers may end the operation: a copy keeps it alive until they return.
    QObject::connect(raw, &QNetworkReply::finished, raw, [held = std::weak_ptr<Operation>(op)] {
        if (const auto op = held.lock()) {
            // Takes the bytes that arrived without a readyRead of their own, so onFinished judges
            // the complete data.
            op->onData();
            op->onFinished();
        }
    });
}

void UpdateFeedSource::fetchFeed(const QString& fileName, FeedDone done) {
    const auto op = begin();
    QString error;
    const QUrl url = resolveFileUrl(fileName, error);
    if (url.isEmpty() || !isAllowedFeed(url, error)) {
        finish(op, error, [done, error] { done({}, error); });
        return;
    }
    Logger::info(QStringLiteral("Fetching update feed %1 (TLS: %2)").arg(url.toString(), QSslSocket::activeBackend()),
                 QString(), 0);
    const auto feed = std::make_shared<QByteArray>();
    Operation* state = op.get();
    op->onData = [this, state, feed] {
        if (!state->error.isEmpty()) return;
        *feed += state->reply->readAll();
        // Checked with each piece, so an endless answer is cut off early. A feed of exactly the
        // limit is accepted.
        if (feed->size() > limits_.feedBytes) {
            state->error = QStringLiteral("feed is larger than %1 bytes").arg(limits_.feedBytes);
            state->reply->abort();
        }
    };
    op->onFinished = [this, state, feed, fileName, done] {
        // The handler has only the plain pointer, so the shared one that finish() needs is fetched
        // from operation_.
        const auto op = operation_;
        if (state->error.isEmpty() && isSuccessfulReply(state->reply.get())) {
            finish(op, {}, [done, feed] { done(*feed, {}); });
            return;
        }
        const QString failure =
            describeFailure(state->reply.get(), QStringLiteral("Fetching %1").arg(fileName), state->error);
        finish(op, failure, [done, failure] { done({}, failure); });
    };
    startTransfer(op, makeRequest(url, limits_.feedTimeoutMs));
}

void UpdateFeedSource::downloadPackage(const UpdateAsset& asset, const QString& localPath, Progress progress,
                                       PackageDone done) {
    const auto op = begin();
    const auto fail = [&](const QString& failure) { finish(op, failure, [done, failure] { done(failure); }); };
    if (asset.type.compare(QLatin1String("Full"), Qt::CaseInsensitive) != 0) {
        fail(QStringLiteral("%1 %2: only full packages are accepted, this is a '%3' package")
                 .arg(QLatin1String(kRefused), asset.fileName, asset.type));
        return;
    }
    QString error;
    const QUrl url = resolveFileUrl(asset.fileName, error);
    if (url.isEmpty() || !isAllowedFeed(url, error)) {
        fail(error);
        return;
    }
    // A broken download must never be taken for a package: it only gets its name once complete and accepted.
    op->partialPath = localPath + QLatin1String(kPartialSuffix);
    op->file = std::make_unique<QFile>(op->partialPath);
    if (!op->file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fail(QStringLiteral("Could not write %1: %2").arg(op->partialPath, op->file->errorString()));
        return;
    }
    Logger::info(
        QStringLiteral("Downloading update package %1 (TLS: %2)").arg(url.toString(), QSslSocket::activeBackend()),
        QString(), 0);
    const auto write = std::make_shared<PackageWrite>();
    Operation* state = op.get();
    op->onData = [state, write, size = asset.size, progress] {
        if (!state->error.isEmpty()) return;
        // Runs once per resumed attempt, as soon as a status is known and before its first byte is
        // written: appending bytes from the wrong place would spoil both file and digest.
        if (!write->attemptChecked && write->attemptStart > 0 && statusOf(state->reply.get()) != 0) {
            write->attemptChecked = true;
            if (!continuesAt(*state, *write)) return;
        }
        const QByteArray chunk = state->reply->readAll();
        if (chunk.isEmpty()) return;
        // Tested before writing, so the file does not grow past the listed size. A size of 0 or
        // less means unknown: this limit and the progress reports are then left out.
        if (size > 0 && write->received + chunk.size() > size) {
            state->error = QStringLiteral("package is larger than the %1 bytes the feed lists").arg(size);
            state->reply->abort();
            return;
        }
        if (state->file->write(chunk) != chunk.size()) {
            state->error = QStringLiteral("could not write %1: %2").arg(state->partialPath, state->file->errorString());
            state->reply->abort();
            return;
        }
        // Hashing while writing saves a second pass over the file, but it requires that the digest
        // receives exactly the bytes the file does, in the same order.
        write->digest.addData(chunk);
        write->received += chunk.size();
        if (size <= 0 || !progress) return;
        // Integer division rounds down to steps of five: 333 of 1000 bytes gives 333 * 20 / 1000 =
        // 6, reported as 30. Only a higher value than the last is reported, so progress does not
        // jump back when the server starts the file over.
        const int percentage = static_cast<int>(write->received * kProgressSteps / size) * (100 / kProgressSteps);
        if (percentage > write->lastReported) {
            write->lastReported = percentage;
            progress(static_cast<quint16>(percentage));
        }
    };
    op->onFinished = [this, state, write, asset, url, localPath, done] {
        const auto op = operation_;
        QNetworkReply* reply = state->reply.get();
        // Resuming needs a broken connection, no failure of our own and at least one new byte in
        // this attempt. An attempt that brings nothing ends the download, and kMaxResumes limits
        // it to 17 requests in all.
        if (state->error.isEmpty() && isInterrupted(reply) && write->received > write->attemptStart &&
            write->resumes < kMaxResumes) {
            resume(op, url, write,
                   QStringLiteral("Downloading %1 broke off (%2)").arg(asset.fileName, reply->errorString()));
            return;
        }
        const bool resumed = write->attemptStart > 0;
        if (!state->error.isEmpty() || !isSuccessfulReply(reply, resumed)) {
            const QString failure =
                describeFailure(reply, QStringLiteral("Downloading %1").arg(asset.fileName), state->error, resumed);
            finish(op, failure, [done, failure] { done(failure); });
            return;
        }
        acceptPackage(op, asset, localPath, QString::fromLatin1(write->digest.result().toHex()), done);
    };
    startTransfer(op, makeRequest(url, limits_.packageTimeoutMs));
}

// Decides whether a resumed reply may be appended. A 206 must begin at the byte asked for, and a
// 200 makes the download start over. False means that the error is set and the reply aborted, so
// the caller must not touch the data.
bool UpdateFeedSource::continuesAt(Operation& state, PackageWrite& write) {
    QNetworkReply* reply = state.reply.get();
    if (statusOf(reply) == 206 && rangeStart(reply) == write.attemptStart) return true;
    if (statusOf(reply) == 200) {
        // The server sends the whole file again: it is taken from its start.
        Logger::info(QStringLiteral("The update server sent the whole package again"), QString(), 0);
        write.received = 0;
        write.attemptStart = 0;
        write.digest.reset();
        // Both calls are needed: resize() does not move the write position, and writing on from
        // the old one would leave a gap at the start.
        if (state.file->resize(0) && state.file->seek(0)) return true;
        state.error = QStringLiteral("could not write %1: %2").arg(state.partialPath, state.file->errorString());
    } else if (statusOf(reply) == 206) {
        state.error = QStringLiteral("the server resumed at another place than asked");
    } else {
        return true;  // a refusal, reported with its status when the reply ends
    }
    reply->abort();
    return false;
}

void UpdateFeedSource::resume(const std::shared_ptr<Operation>& op, const QUrl& url,
                              const std::shared_ptr<PackageWrite>& write, const QString& interruption) {
    ++write->resumes;
    // Offsets count from 0, so with 500 bytes held the next one is byte 500 and the header reads
    // "bytes=500-". The file stays open with its position at the end, and the request goes to the
    // original address, following redirects anew.
    write->attemptStart = write->received;
    write->attemptChecked = false;
    Logger::warning(QStringLiteral("%1; resuming at byte %2").arg(interruption).arg(write->received), QString(), 0);
    QNetworkRequest request = makeRequest(url, limits_.packageTimeoutMs);
    request.setRawHeader("Range", "bytes=" + QByteArray::number(write->received) + '-');
    // A new reply from outside the old one's signal; an abort meanwhile ends the operation instead.
    QMetaObject::invokeMethod(
        network_.get(),
        [this, weak = std::weak_ptr<Operation>(op), request] {
            const auto held = weak.lock();
            if (held && held == operation_) startTransfer(held, request);
        },
        Qt::QueuedConnection);
}

// Checks in order of cost: flush and close the file, compare the digest, then verify the signature
// on the partial file, and rename it last. Every refusal goes through finish(), which removes the
// file.
void UpdateFeedSource::acceptPackage(const std::shared_ptr<Operation>& op, const UpdateAsset& asset,
                                     const QString& localPath, const QString& digest, PackageDone done) {
    op->reply.reset();
    // Buffered writes may fail only here, for instance on a full disk, after each write() has
    // reported success.
    if (!op->file->flush()) {
        const QString failure = QStringLiteral("Could not write %1: %2").arg(op->partialPath, op->file->errorString());
        finish(op, failure, [done, failure] { done(failure); });
        return;
    }
    op->file.reset();
    const auto refuse = [&](const QString& reason) {
        const QString failure = QStringLiteral("%1 %2: %3").arg(QLatin1String(kRefused), asset.fileName, reason);
        finish(op, failure, [done, failure] { done(failure); });
    };
    // The digest is lower-case hex and the comparison is exact, so the feed's value has to be in
    // lower case as well.
    if (digest != asset.sha256) {
        refuse(QStringLiteral("it does not match the SHA-256 the feed lists"));
        return;
    }
    Logger::info(QStringLiteral("Checking the signature of %1").arg(asset.fileName), QString(), 0);
    // Unpacking and checking take a while: a pool thread does it, and an abort meanwhile drops its answer.
    BlockingWork::pool()->start([this, weak = std::weak_ptr<Operation>(op), path = op->partialPath,
                                 revocationListPath = revocationListPath_, asset, localPath, done] {
        // On the pool thread only the captured copies are used; operation_ and the operation
        // itself belong to the application's thread.
        QString revocationNote;
        const QString reason =
            UpdatePackageVerifier::verifyPackage(path, asset.version, revocationListPath, &revocationNote);
        if (!revocationNote.isEmpty()) Logger::warning(revocationNote, QString(), 0);
        postToApplication([this, weak, reason, asset, localPath, done] {
            const auto op = weak.lock();
            // The weak pointer is tested first: if the source has been destroyed, its operation is
            // gone too, and the function returns before it reads a member.
            if (!op || op != operation_) return;
            if (!reason.isEmpty()) {
                const QString failure =
                    QStringLiteral("%1 %2: %3").arg(QLatin1String(kRefused), asset.fileName, reason);
                finish(op, failure, [done, failure] { done(failure); });
                return;
            }
            // QFile::rename() does not overwrite an existing file, so an earlier package of that
            // name has to go first.
            QFile::remove(localPath);
            if (!QFile::rename(op->partialPath, localPath)) {
                const QString failure = QStringLiteral("Could not write %1").arg(localPath);
                finish(op, failure, [done, failure] { done(failure); });
                return;
            }
            // From here on the file counts as accepted: neither finish() nor the operation's
            // destructor has a path left to remove.
            op->partialPath.clear();
            Logger::info(QStringLiteral("%1 is signed by Ombrel as version %2").arg(asset.fileName, asset.version),
                         QString(), 0);
            finish(op, {}, [done] { done({}); });
        });
    });
}
