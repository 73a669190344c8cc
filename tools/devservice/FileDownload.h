#pragma once

#include <QFile>
#include <QHttpServerResponder>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <memory>

namespace DevService {

// One file answer written to its connection in pieces as the connection takes them: the service holds
// at most a few pieces per download, however large the file and however slow the reader.
class FileDownload : public QObject {
    Q_OBJECT

public:
    // Sends length bytes of the open file from offset, after the status line and headers the responder
    // already wrote. release runs when the download ends, sent or cut.
    static void start(QHttpServerResponder&& responder, std::unique_ptr<QFile> file, qint64 offset, qint64 length,
                      std::function<void()> release);
    ~FileDownload() override;

private:
    FileDownload(QHttpServerResponder&& responder, std::unique_ptr<QFile> file, qint64 length,
                 std::function<void()> release);
    void pump();
    qint64 pendingBytes() const;

    QHttpServerResponder responder_;
    QPointer<QTcpSocket> socket_;
    std::unique_ptr<QFile> file_;
    qint64 remaining_;
    std::function<void()> release_;
};

}  // namespace DevService
