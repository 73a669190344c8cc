#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

namespace WireGuard {

// The device's public address from the deployment's echo service: one GET at a time, the newest call wins.
// An answer is taken only when its trimmed text is one IP address.
class PublicAddressFetcher : public QObject {
    Q_OBJECT
public:
    // Bodies longer than this are not an address and are not read whole.
    static constexpr qint64 kMaximumAnswerBytes = 256;

    explicit PublicAddressFetcher(QUrl echoUrl, QObject* parent = nullptr);
    ~PublicAddressFetcher() override;

    // Returns at once; an answer arrives as publicIPUpdated. Called off the owner thread, it is queued there.
    void fetchPublicIP();

signals:
    void publicIPUpdated(const QString& ip);

private:
    void forgetPendingReply();
    void handlePublicIPReply(QNetworkReply* reply);

    QUrl echoUrl;
    QNetworkAccessManager* network;
    QPointer<QNetworkReply> pendingReply;
};

}  // namespace WireGuard
