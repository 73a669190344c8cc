/*
 * Plays a device's side of the WebSocket link for the tests. Handlers connected in the constructor
 * queue each text frame and record how the link closed; the waiting calls run Qt's event loop
 * until the queue or the closed flag shows what they need, so the handlers run during those waits.
 * waitFor and next remove the frame they return, while quietFor only looks. Opening again resets
 * the closing state but keeps frames still queued.
 */
#include "ScriptedDevice.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QTest>
#include <QUrlQuery>
#include <QUuid>
#include <chrono>

namespace DevServiceTest {

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

ScriptedDevice::ScriptedDevice(QString deviceId, QString token, QSslConfiguration tls)
    : deviceId_(std::move(deviceId)), token_(std::move(token)), socket_(QString(), QWebSocketProtocol::Version13) {
    if (!tls.isNull()) socket_.setSslConfiguration(tls);
    connect(&socket_, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        // Text that is not a JSON object parses to an empty one; the frame is still queued, with
        // an empty type.
        const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
        const qint64 now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        frames_.append({text, frame.value("type").toString(), frame.value("payload"), now});
        emit frameReceived();
    });
    connect(&socket_, &QWebSocket::disconnected, this, [this] {
        closed_ = true;
        closeCode_ = socket_.closeCode();
        closeReason_ = socket_.closeReason();
    });
}

bool ScriptedDevice::open(const QString& baseUrl) {
    // Cleared first, or the wait below would end at once on an earlier close.
    closed_ = false;
    closeCode_ = 0;
    closeReason_.clear();
    QUrl url(baseUrl);
    url.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setPath(QStringLiteral("/ws"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("device_id"), deviceId_);
    url.setQuery(query);
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + token_.toUtf8());
    socket_.open(request);
    (void)QTest::qWaitFor([&] { return isOpen() || closed_; }, 10000);
    return isOpen();
}

void ScriptedDevice::send(const QString& type, const QJsonObject& payload) {
    sendText(QString::fromUtf8(
        QJsonDocument(QJsonObject{{"type", type}, {"payload", payload}}).toJson(QJsonDocument::Compact)));
}

void ScriptedDevice::sendText(const QString& text) { socket_.sendTextMessage(text); }

std::optional<Frame> ScriptedDevice::waitFor(const QString& type, int timeoutMs) {
    auto find = [&]() -> qsizetype {
        for (qsizetype i = 0; i < frames_.size(); ++i) {
            if (frames_[i].type == type) return i;
        }
        return -1;
    };
    (void)QTest::qWaitFor([&] { return find() >= 0; }, timeoutMs);
    // Searched again after the wait, which may have ended by timeout.
    const qsizetype index = find();
    if (index < 0) return std::nullopt;
    return frames_.takeAt(index);
}

std::optional<Frame> ScriptedDevice::next(int timeoutMs) {
    (void)QTest::qWaitFor([&] { return !frames_.isEmpty(); }, timeoutMs);
    if (frames_.isEmpty()) return std::nullopt;
    return frames_.takeFirst();
}

bool ScriptedDevice::quietFor(const QString& type, int timeoutMs) {
    QTest::qWait(timeoutMs);
    // Checks the whole queue, so an unread frame from before the call also counts as noise.
    for (const Frame& frame : frames_) {
        if (frame.type == type) return false;
    }
    return true;
}

bool ScriptedDevice::waitClosed(int timeoutMs) {
    (void)QTest::qWaitFor([&] { return closed_; }, timeoutMs);
    return closed_;
}

}  // namespace DevServiceTest
