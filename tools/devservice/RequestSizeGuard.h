#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <memory>
#include <utility>

#include "ReclaimableHolds.h"

namespace DevService {

// What a request head says, as far as the size rules need it.
struct RequestHead {
    QString caller;  // the connection's caller key
    QByteArray method;
    QByteArray path;  // without the query
    QList<QPair<QByteArray, QByteArray>> headers;
    qint64 contentLength = -1;  // -1: none declared (no body, or chunks)

    QByteArray header(const QByteArray& name) const;
};

// A request body the service takes itself as it arrives, in place of the HTTP server, which would
// hold all of it in memory until it is complete.
class StreamedBody {
public:
    struct Answer {
        int status = 500;
        QByteArray json;
    };
    virtual ~StreamedBody() = default;
    // The next bytes of the body; false when they cannot be kept, which ends the request.
    virtual bool take(QByteArrayView bytes) = 0;
    // Called once, after the whole body or a failed take; the answer comes then or later, on this
    // thread, whether or not the stream or its connection are still there.
    virtual void finish(std::function<void(const Answer&)> answer) = 0;
};

// How large a body a request may have, and the status that refuses a larger one.
struct BodyAllowance {
    BodyAllowance(qint64 maxBytes = 0, int statusAbove = 413, QByteArray reason = "request too large",
                  std::shared_ptr<void> hold = {}, std::shared_ptr<StreamedBody> stream = {},
                  std::shared_ptr<ReclaimableHolds> laggards = {}, std::function<void()> arrived = {})
        : maxBytes(maxBytes),
          statusAbove(statusAbove),
          reason(std::move(reason)),
          hold(std::move(hold)),
          stream(std::move(stream)),
          laggards(std::move(laggards)),
          arrived(std::move(arrived)) {}

    qint64 maxBytes;  // -1 refuses the request whatever its body
    int statusAbove;
    QByteArray reason;
    std::shared_ptr<void> hold;  // kept while the body arrives, released when it is complete
    // Set when the service streams this body itself; such a body must declare its length.
    std::shared_ptr<StreamedBody> stream;
    // Where a streamed body that falls behind its due rate may be cut for others.
    std::shared_ptr<ReclaimableHolds> laggards;
    // Called once a streamed body arrived whole.
    std::function<void()> arrived;
};

// Follows the bytes of one HTTP/1.1 connection as they arrive and refuses a request as soon as its
// declared or received body passes what its route allows, before anything buffers that body. It
// reads only framing: heads, Content-Length and chunk sizes; the HTTP server parses the rest. An
// upgrade request is framed like any other: the connection leaves HTTP only when the server switches
// it, and then the server stops handing its bytes to anyone reading them as HTTP. A head whose
// allowance streams its body ends the guard's work: the connection's body bytes go to that stream.
class RequestSizeGuard {
public:
    using Policy = std::function<BodyAllowance(const RequestHead&)>;

    struct Verdict {
        enum class Kind { Continue, Refused, Stream } kind = Kind::Continue;
        int status = 0;
        QByteArray reason;
        // Stream: where its head ends in the bytes just fed, the body's length, and whether bytes of an
        // earlier request came before that head in them.
        qsizetype headEnd = 0;
        qint64 bodyLength = 0;
        bool afterOtherRequest = false;
    };

    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;

    RequestSizeGuard(Policy policy, QString caller);

    // The next bytes of the connection. After Refused or Stream, later calls return the same.
    Verdict feed(const QByteArray& bytes);
    // After Stream: the allowance with its stream and hold.
    BodyAllowance handOver() { return std::exchange(allowance_, {}); }
    // Whether a request has begun and not all of it arrived (its head, or the body the HTTP server takes).
    bool midRequest() const;
    // Whether a request head has begun and not all of it arrived.
    bool midHead() const;

private:
    enum class State { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Final };

    Verdict refuse(int status, const QByteArray& reason);
    Verdict finishHead();
    bool takeLine(const QByteArray& bytes, qsizetype& offset, QByteArray& line, bool& complete);

    Policy policy_;
    QString caller_;
    State state_ = State::Head;
    QByteArray pending_;  // a partial line
    QList<QByteArray> headLines_;
    qsizetype headBytes_ = 0;
    qint64 remaining_ = 0;  // of the body or of the current chunk
    qint64 received_ = 0;   // body bytes of the current request so far
    BodyAllowance allowance_;
    Verdict final_;
};

}  // namespace DevService
