#include "FileDownload.h"

#include <QSslSocket>

namespace DevService {
namespace {

constexpr qint64 kPieceBytes = 16 * 1024;
// Written but not yet taken by the connection: enough to keep a fast reader busy between two passes of
// the event loop, little enough that many readers cost each pass no long encryption.
constexpr qint64 kMaxPendingBytes = 64 * 1024;
constexpr int kSendBufferBytes = 1024 * 1024;

}  // namespace

void FileDownload::start(QHttpServerResponder&& responder, std::unique_ptr<QFile> file, qint64 offset, qint64 length,
                         std::function<void()> release) {
    if (!file->seek(offset)) {
        responder.socket()->abort();
        release();
        return;
    }
    auto* download = new FileDownload(std::move(responder), std::move(file), length, std::move(release));
    download->pump();
}

FileDownload::FileDownload(QHttpServerResponder&& responder, std::unique_ptr<QFile> file, qint64 length,
                           std::function<void()> release)
    : QObject(responder.socket()),
      responder_(std::move(responder)),
      socket_(responder_.socket()),
      file_(std::move(file)),
      remaining_(length),
      release_(std::move(release)) {
    // The kernel would otherwise take megabytes of a slow reader's file, each encrypted on the event loop
    // ahead of time; a fixed buffer keeps that work to what the reader takes.
    socket_->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kSendBufferBytes);
    connect(socket_, &QIODevice::bytesWritten, this, &FileDownload::pump);
    if (auto* ssl = qobject_cast<QSslSocket*>(socket_.data())) {
        connect(ssl, &QSslSocket::encryptedBytesWritten, this, &FileDownload::pump);
    }
    connect(socket_, &QAbstractSocket::disconnected, this, &QObject::deleteLater);
}

FileDownload::~FileDownload() { release_(); }

qint64 FileDownload::pendingBytes() const {
    const auto* ssl = qobject_cast<const QSslSocket*>(socket_.data());
    return socket_->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0);
}

void FileDownload::pump() {
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) return deleteLater();
    QByteArray piece;
    while (remaining_ > 0 && pendingBytes() < kMaxPendingBytes) {
        piece = file_->read(std::min(kPieceBytes, remaining_));
        if (piece.isEmpty()) {
            // The file shrank under the answer: the length sent cannot be kept, so the connection goes.
            socket_->abort();
            return deleteLater();
        }
        responder_.writeBody(piece);
        remaining_ -= piece.size();
    }
    if (remaining_ == 0) {
        disconnect(socket_, nullptr, this, nullptr);
        deleteLater();
    }
}

}  // namespace DevService
