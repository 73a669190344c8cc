#include "FixedAnswerServer.h"

#include <QFile>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>

FixedAnswerServer::FixedAnswerServer(QByteArray answer) : answer_(std::move(answer)) {}

FixedAnswerServer::~FixedAnswerServer() = default;

bool FixedAnswerServer::listen() { return listenOn(std::make_unique<QTcpServer>()); }

bool FixedAnswerServer::listenTls(const QString& certificatePath, const QString& keyPath) {
    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly)) return false;
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certificatePath);
    if (chain.isEmpty()) return false;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    if (configuration.privateKey().isNull()) return false;
    auto server = std::make_unique<QSslServer>();
    server->setSslConfiguration(configuration);
    tls_ = true;
    return listenOn(std::move(server));
}

bool FixedAnswerServer::listenOn(std::unique_ptr<QTcpServer> server) {
    server_ = std::move(server);
    // A TLS connection is handed over once its handshake is done.
    QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, server_.get(), [this] {
        while (QTcpSocket* socket = server_->nextPendingConnection()) serve(socket);
    });
    return server_->listen(QHostAddress::LocalHost);
}

QString FixedAnswerServer::origin() const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(tls_ ? "https" : "http").arg(server_->serverPort());
}

void FixedAnswerServer::serve(QTcpSocket* socket) {
    const auto answerWhenComplete = [this, socket, request = std::make_shared<QByteArray>()] {
        *request += socket->readAll();
        if (!request->contains("\r\n\r\n")) return;
        request->clear();
        ++requests_;
        socket->write(answer_);
        socket->disconnectFromHost();
    };
    QObject::connect(socket, &QTcpSocket::readyRead, socket, answerWhenComplete);
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    answerWhenComplete();
}
