#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

// One running program per user: the first instance listens on a local socket in the user's runtime
// directory; a later start finds it there, learns its process id and hands it a message.
class SingleInstanceGuard : public QObject {
    Q_OBJECT

public:
    static constexpr int kConnectTimeoutMs = 1000;
    static constexpr int kMaxMessageBytes = 64 * 1024;

    // socketPath empty: "quillmere-<uid>.sock" in the user's runtime directory.
    explicit SingleInstanceGuard(const QString& socketPath = {}, QObject* parent = nullptr);
    ~SingleInstanceGuard() override;

    bool isSecondary() const { return secondary; }
    qint64 primaryPid() const { return primaryProcessId; }
    // Secondary only; true when the primary took the whole message within the time limit.
    bool sendMessage(const QByteArray& message, int timeoutMs);
    static QString defaultSocketPath();

signals:
    void receivedMessage(quint32 instanceId, QByteArray message);

private:
    bool findPrimary();
    void listen();
    void acceptConnection();

    QString socketPath;
    bool secondary = false;
    qint64 primaryProcessId = 0;
    quint32 nextInstanceId = 1;
    QLocalServer* server = nullptr;
    std::unique_ptr<class QLocalSocket> primaryConnection;
};
