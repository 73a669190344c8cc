#include "RequestSizeGuard.h"

namespace DevService {
namespace {

constexpr qsizetype kMaxChunkLineBytes = 4096;
constexpr int kMaxLengthDigits = 18;  // fits in qint64

bool isDigits(const QByteArray& text) {
    if (text.isEmpty() || text.size() > kMaxLengthDigits) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

QByteArray RequestHead::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

RequestSizeGuard::RequestSizeGuard(Policy policy, QString caller)
    : policy_(std::move(policy)), caller_(std::move(caller)) {}

bool RequestSizeGuard::midHead() const {
    return state_ == State::Head && (!pending_.isEmpty() || !headLines_.isEmpty());
}

bool RequestSizeGuard::midRequest() const {
    if (state_ == State::Final) return false;
    return state_ != State::Head || !pending_.isEmpty() || !headLines_.isEmpty();
}

RequestSizeGuard::Verdict RequestSizeGuard::refuse(int status, const QByteArray& reason) {
    // The reason may be the allowance's own: it is copied before the allowance goes.
    final_ = {Verdict::Kind::Refused, status, reason};
    state_ = State::Final;
    allowance_ = {};
    return final_;
}

// One line ending in LF (an optional CR before it dropped), gathered across calls.
bool RequestSizeGuard::takeLine(const QByteArray& bytes, qsizetype& offset, QByteArray& line, bool& complete) {
    const qsizetype end = bytes.indexOf('\n', offset);
    const qsizetype stop = end < 0 ? bytes.size() : end;
    pending_.append(bytes.constData() + offset, stop - offset);
    offset = end < 0 ? bytes.size() : end + 1;
    complete = end >= 0;
    if (!complete) return true;
    line = pending_;
    pending_.clear();
    if (line.endsWith('\r')) line.chop(1);
    return true;
}

RequestSizeGuard::Verdict RequestSizeGuard::feed(const QByteArray& bytes) {
    if (state_ == State::Final) return final_;
    qsizetype offset = 0;
    bool afterOtherRequest = state_ != State::Head;
    while (offset < bytes.size()) {
        switch (state_) {
            case State::Head:
            case State::Trailer: {
                const qsizetype before = offset;
                QByteArray line;
                bool complete = false;
                takeLine(bytes, offset, line, complete);
                headBytes_ += offset - before;
                if (headBytes_ > kMaxHeadBytes) return refuse(431, "request head too large");
                if (!complete) break;
                if (state_ == State::Trailer) {
                    if (line.isEmpty()) {
                        state_ = State::Head;
                        headBytes_ = 0;
                        allowance_.hold.reset();
                    }
                } else if (!line.isEmpty()) {
                    headLines_.append(line);
                } else if (!headLines_.isEmpty()) {
                    const Verdict verdict = finishHead();
                    if (verdict.kind == Verdict::Kind::Stream) {
                        final_.headEnd = offset;
                        final_.afterOtherRequest = afterOtherRequest;
                        return final_;
                    }
                    if (verdict.kind != Verdict::Kind::Continue) return verdict;
                    afterOtherRequest = true;
                }
                break;
            }
            case State::Body:
            case State::ChunkData: {
                const qint64 take = std::min<qint64>(remaining_, bytes.size() - offset);
                offset += take;
                remaining_ -= take;
                if (remaining_ == 0 && state_ == State::Body) {
                    state_ = State::Head;
                    allowance_.hold.reset();
                } else if (remaining_ == 0) {
                    state_ = State::ChunkDataEnd;
                }
                break;
            }
            case State::ChunkSize:
            case State::ChunkDataEnd: {
                QByteArray line;
                bool complete = false;
                takeLine(bytes, offset, line, complete);
                if (pending_.size() > kMaxChunkLineBytes) return refuse(400, "bad request");
                if (!complete) break;
                if (state_ == State::ChunkDataEnd) {
                    if (!line.isEmpty()) return refuse(400, "bad request");
                    state_ = State::ChunkSize;
                    break;
                }
                bool ok = false;
                const QByteArray sizeText = line.split(';').first().trimmed();
                const qint64 size = sizeText.size() <= 15 ? sizeText.toLongLong(&ok, 16) : -1;
                if (!ok || size < 0) return refuse(400, "bad request");
                if (size == 0) {
                    state_ = State::Trailer;
                    headBytes_ = 0;
                    break;
                }
                received_ += size;
                if (received_ > allowance_.maxBytes) return refuse(allowance_.statusAbove, allowance_.reason);
                remaining_ = size;
                state_ = State::ChunkData;
                break;
            }
            case State::Final:
                return final_;
        }
    }
    return final_;
}

RequestSizeGuard::Verdict RequestSizeGuard::finishHead() {
    const QList<QByteArray> lines = std::exchange(headLines_, {});
    headBytes_ = 0;
    const QList<QByteArray> requestLine = lines.first().split(' ');
    if (requestLine.size() != 3) return refuse(400, "bad request");
    RequestHead head;
    head.caller = caller_;
    head.method = requestLine[0];
    head.path = requestLine[1].split('?').first();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // Folded lines and nameless headers are where parsers disagree on framing.
        if (colon <= 0 || line.startsWith(' ') || line.startsWith('\t')) return refuse(400, "bad request");
        head.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }

    QByteArray length;
    bool chunked = false;
    for (const auto& [name, value] : head.headers) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            if (!isDigits(value) || (!length.isNull() && length != value)) return refuse(400, "bad request");
            length = value;
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            if (value.trimmed().toLower() != "chunked" || chunked) return refuse(400, "bad request");
            chunked = true;
        }
    }
    if (chunked && !length.isNull()) return refuse(400, "bad request");
    head.contentLength = length.isNull() ? -1 : length.toLongLong();
    allowance_ = policy_(head);
    received_ = 0;
    if (allowance_.maxBytes < 0) return refuse(allowance_.statusAbove, allowance_.reason);
    if (allowance_.stream && chunked) return refuse(411, "length required");
    if (chunked) {
        state_ = State::ChunkSize;
        return {};
    }
    const qint64 declared = std::max<qint64>(head.contentLength, 0);
    if (declared > allowance_.maxBytes) return refuse(allowance_.statusAbove, allowance_.reason);
    if (allowance_.stream) {
        state_ = State::Final;
        final_ = {Verdict::Kind::Stream, 0, {}, 0, declared};
        return final_;
    }
    remaining_ = declared;
    state_ = declared > 0 ? State::Body : State::Head;
    if (declared == 0) allowance_.hold.reset();
    return {};
}

}  // namespace DevService
