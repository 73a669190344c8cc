// The framing the size guard follows: requests split anywhere, pipelined, chunked, and the heads
// whose framing parsers could read differently.

#include <gtest/gtest.h>

#include "RequestSizeGuard.h"

using namespace DevService;

namespace {

using Kind = RequestSizeGuard::Verdict::Kind;

constexpr qint64 kLimit = 100;

// Returns the verdict that ended the stream, or that of the last piece when the guard kept going.
// An empty stream never enters the loop and returns the default Verdict. The paths are collected
// inside the policy, so they show how often and in which order the guard asked it.
RequestSizeGuard::Verdict feedInPieces(const QByteArray& stream, qsizetype pieceSize,
                                       QList<QByteArray>* pathsSeen = nullptr) {
    RequestSizeGuard guard(
        [pathsSeen](const RequestHead& head) {
            if (pathsSeen) pathsSeen->append(head.path);
            return BodyAllowance{head.path == "/large" ? kLimit * 10 : kLimit, head.path == "/private" ? 401 : 413};
        },
        "198.51.100.7");
    RequestSizeGuard::Verdict verdict;
    // mid() cuts the last piece to what is left, so the size need not divide the stream. It must
    // be above zero, otherwise offset stands still and the loop does not end.
    for (qsizetype offset = 0; offset < stream.size() && verdict.kind == Kind::Continue; offset += pieceSize) {
        verdict = guard.feed(stream.mid(offset, pieceSize));
    }
    return verdict;
}

// The headers argument brings the CRLF of each of its own lines; the CRLF added after it is the
// blank line that ends the head. With empty headers the head ends right after Host.
QByteArray request(const QByteArray& path, const QByteArray& headers, const QByteArray& body = {}) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
}

// Sizes are written in hexadecimal: {60, 40} gives "3c" with 60 bytes, "28" with 40 bytes, then
// the zero chunk and an empty trailer.
QByteArray chunked(const QList<int>& sizes) {
    QByteArray body;
    for (const int size : sizes) body += QByteArray::number(size, 16) + "\r\n" + QByteArray(size, 'c') + "\r\n";
    return body + "0\r\n\r\n";
}

// A row that expects Continue carries status 0, because the status is compared for each row,
// refused or not.
struct GuardCase {
    const char* name;
    QByteArray stream;
    Kind kind;
    int status;
};

TEST(RequestSizeGuardTest, RefusesWhatPassesTheLimitWhereverTheBytesAreSplit) {
    // Exactly 100 bytes, so the first row shows that the limit itself still passes and that the
    // count starts afresh with the next request.
    const QByteArray atLimit = request("/a", "Content-Length: 100\r\n", QByteArray(kLimit, 'b'));
    // Several rows put an oversized request behind a harmless one: it is refused only if the guard
    // found the exact end of the first. 4294967296 is 2^32, which a 32-bit length would read as 0.
    // The chunk rows sit on both sides of the limit, 60 + 40 = 100 and 60 + 41 = 101. Rows with
    // status 400 are heads or chunk sizes whose framing is ambiguous or malformed, whatever the
    // size of the body.
    const std::vector<GuardCase> cases = {
        {"bodies within the limit, pipelined", atLimit + atLimit + request("/a", ""), Kind::Continue, 0},
        {"declared length above the limit", request("/a", "Content-Length: 101\r\n"), Kind::Refused, 413},
        {"a route with a larger limit", request("/large", "Content-Length: 1000\r\n"), Kind::Continue, 0},
        {"a route refusing with its own status", request("/private", "Content-Length: 101\r\n"), Kind::Refused, 401},
        {"a small request hiding a large one behind it", atLimit + request("/a", "Content-Length: 4294967296\r\n"),
         Kind::Refused, 413},
        {"chunks within the limit", request("/a", "Transfer-Encoding: chunked\r\n", chunked({60, 40})), Kind::Continue,
         0},
        {"chunks that add up past the limit", request("/a", "Transfer-Encoding: chunked\r\n", chunked({60, 41})),
         Kind::Refused, 413},
        {"chunk extensions and trailers",
         request("/a", "Transfer-Encoding: chunked\r\n", "a;x=y\r\n0123456789\r\n0\r\nT: v\r\n\r\n") +
             request("/a", "Content-Length: 101\r\n"),
         Kind::Refused, 413},
        {"lines ending in LF only", "POST /a HTTP/1.1\nContent-Length: 101\n\n", Kind::Refused, 413},
        {"a length and chunks at once", request("/a", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"),
         Kind::Refused, 400},
        {"two different lengths", request("/a", "Content-Length: 3\r\nContent-Length: 300\r\n"), Kind::Refused, 400},
        {"a length that is not a number", request("/a", "Content-Length: -1\r\n"), Kind::Refused, 400},
        {"a chunk size that is not hexadecimal", request("/a", "Transfer-Encoding: chunked\r\n", "zz\r\n"),
         Kind::Refused, 400},
        {"a folded header line", request("/a", "X: a\r\n Content-Length: 101\r\n"), Kind::Refused, 400},
        {"a head without end", "GET /a HTTP/1.1\r\nX: " + QByteArray(RequestSizeGuard::kMaxHeadBytes, 'h'),
         Kind::Refused, 431},
        {"an upgrade request the server answered as plain HTTP",
         "GET /echo HTTP/1.1\r\nUpgrade: websocketx\r\nConnection: Upgrade\r\n\r\n" +
             request("/a", "Content-Length: 4294967296\r\n"),
         Kind::Refused, 413},
        {"an upgrade header on a request with a body",
         request("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\nContent-Length: 101\r\n"), Kind::Refused, 413},
    };
    for (const GuardCase& c : cases) {
        // One byte at a time splits inside each CRLF, number and header name; seven cuts at
        // shifting places; the full size delivers all in one call. The verdict must be the same
        // for the three.
        for (const qsizetype pieceSize : {qsizetype(1), qsizetype(7), c.stream.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieceSize));
            const auto verdict = feedInPieces(c.stream, pieceSize);
            EXPECT_EQ(verdict.kind, c.kind);
            EXPECT_EQ(verdict.status, c.status);
        }
    }
}

TEST(RequestSizeGuardTest, AsksThePolicyAboutEachPipelinedRequest) {
    QList<QByteArray> paths;
    const QByteArray stream = request("/one?q=1", "Content-Length: 4\r\n", "abcd") +
                              request("/two", "Transfer-Encoding: chunked\r\n", chunked({3})) + request("/three", "");
    // Pieces of three bytes let a piece hold the end of one request and the start of the next.
    EXPECT_EQ(feedInPieces(stream, 3, &paths).kind, Kind::Continue);
    // The query string is not part of the path the policy sees, and a chunked request in the
    // middle does not hide the one after it.
    EXPECT_EQ(paths, (QList<QByteArray>{"/one", "/two", "/three"}));
}

// A body the guard hands over; what it receives is the connection's business.
struct DiscardedBody : StreamedBody {
    bool take(QByteArrayView) override { return true; }
    void finish(std::function<void(const Answer&)>) override {}
};

TEST(RequestSizeGuardTest, HandsOverAStreamedBodyWhereItsHeadEnds) {
    const auto policy = [](const RequestHead& head) {
        // A limit of -1 refuses even a request without a body, since zero bytes are already above
        // it.
        if (head.path == "/closed") return BodyAllowance{-1, 401, "authentication required"};
        if (head.path != "/upload") return BodyAllowance{kLimit, 413};
        return BodyAllowance{kLimit * 10, 413, "request too large", nullptr, std::make_shared<DiscardedBody>()};
    };
    // Declares 500 bytes, but no row sends more than three of them: the verdict has to come from
    // the head alone.
    const QByteArray upload = request("/upload", "Content-Length: 500\r\n");
    const struct {
        const char* name;
        QList<QByteArray> feeds;  // the verdict of the last one counts
        Kind kind;
        int status;
        // Counted from the start of the last feed, not of the stream: with nine bytes sent
        // earlier, the expected value is upload.size() - 9.
        qsizetype headEnd;
        bool afterOtherRequest;
    } cases[] = {
        {"a head and the start of its body", {upload + "bbb"}, Kind::Stream, 0, upload.size(), false},
        {"a head split over two reads",
         {upload.left(9), upload.mid(9) + "bb"},
         Kind::Stream,
         0,
         upload.size() - 9,
         false},
        {"behind a whole request in the same read",
         {request("/a", "Content-Length: 2\r\n", "xx") + upload},
         Kind::Stream,
         0,
         request("/a", "Content-Length: 2\r\n", "xx").size() + upload.size(),
         true},
        {"a body that does not declare its length",
         {request("/upload", "Transfer-Encoding: chunked\r\n")},
         Kind::Refused,
         411,
         0,
         false},
        {"a body above the route's limit",
         {request("/upload", "Content-Length: 1001\r\n")},
         Kind::Refused,
         413,
         0,
         false},
        {"a route that refuses any request", {request("/closed", "")}, Kind::Refused, 401, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestSizeGuard guard(policy, "198.51.100.7");
        RequestSizeGuard::Verdict verdict;
        for (const QByteArray& bytes : c.feeds) verdict = guard.feed(bytes);
        EXPECT_EQ(verdict.kind, c.kind);
        EXPECT_EQ(verdict.status, c.status);
        // The remaining fields are compared for streamed bodies only; refused rows just fill them
        // with 0 and false.
        if (c.kind != Kind::Stream) continue;
        EXPECT_EQ(verdict.headEnd, c.headEnd);
        EXPECT_EQ(verdict.bodyLength, 500);
        EXPECT_EQ(verdict.afterOtherRequest, c.afterOtherRequest);
        EXPECT_TRUE(guard.handOver().stream);
    }
}

}  // namespace
