// The generated client configuration and its QR code, read back by a real QR reader (zbarimg).
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include "ClientConfigQrCode.h"
#include "GeneratedClientConfig.h"

namespace {

using ::testing::HasSubstr;

// Builds a server whose two peers differ in who holds the private key: peer 0 has its private key
// stored beside the public one, peer 1 has only a public key and two addresses. Tests pick peers
// by index, so their order matters. Keys are generated afresh on each call, so expected values
// must come from the same returned object.
ConfigTypes::TunnelConfig serverWithClients() {
    ConfigTypes::TunnelConfig server;
    server.isServer = true;
    server.interface.privateKey = ConfigTypes::generatePrivateKey();
    server.interface.listenPort = 33535;
    server.interface.address = "100.100.0.1/16";
    server.setDefaultDns();
    ConfigTypes::PeerConfig madeByServer;
    madeByServer.privateKey = ConfigTypes::generatePrivateKey();
    madeByServer.publicKey = ConfigTypes::derivePublicKey(*madeByServer.privateKey);
    madeByServer.allowedIps = {"100.100.7.9/32"};
    ConfigTypes::PeerConfig ownKey;
    ownKey.publicKey = ConfigTypes::derivePublicKey(ConfigTypes::generatePrivateKey());
    ownKey.allowedIps = {"100.100.3.4/32", "100.100.3.5/32"};
    server.peers = {madeByServer, ownKey};
    return server;
}

class ClientConfigQrCodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QGuiApplication keeps referring to argc and argv for as long as it lives, so they are
        // static rather than locals of this function.
        static int argc = 1;
        static char name[] = "ClientConfigQrCodeTest";
        static char* argv[] = {name, nullptr};
        if (!QGuiApplication::instance()) new QGuiApplication(argc, argv);
    }

    // What a QR reader finds in the PNG; the file is written like the program's own: owner-only.
    QString decoded(const QByteArray& png) {
        const QString path = directory.filePath("client.png");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // Set while the file is still empty, so the private key in the picture is not written
        // under wider permissions.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(png);
        file.close();
        QProcess reader;
        // Raw output drops the symbology prefix and binary mode avoids character set conversion,
        // so the result can be compared with the encoded text.
        reader.start("zbarimg", {"--quiet", "--raw", "-Sbinary", path});
        EXPECT_TRUE(reader.waitForFinished(30000));
        EXPECT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
        return QString::fromUtf8(reader.readAllStandardOutput());
    }

    QTemporaryDir directory;
};

TEST_F(ClientConfigQrCodeTest, GeneratedConfigurationCarriesTheServerAndTheClientsOwnKey) {
    const auto server = serverWithClients();
    const auto client = generateClientConfig(server, 0, "203.0.113.5");
    EXPECT_EQ(client.interface.privateKey, *server.peers[0].privateKey);
    EXPECT_EQ(client.interface.address, "100.100.7.9/32");
    EXPECT_EQ(client.interface.dns, server.interface.dns);
    ASSERT_EQ(client.peers.size(), 1u);
    // The roles swap: the server becomes the client's peer, represented by the public key derived
    // from its private one.
    EXPECT_EQ(client.peers[0].publicKey, ConfigTypes::derivePublicKey(server.interface.privateKey));
    EXPECT_EQ(client.peers[0].endpoint, "203.0.113.5:33535");
    EXPECT_EQ(client.peers[0].allowedIps, std::vector<std::string>{"0.0.0.0/0"});
    EXPECT_EQ(client.peers[0].persistentKeepalive, 25);

    const auto ownKey = generateClientConfig(server, 1, "");
    EXPECT_TRUE(ownKey.interface.privateKey.empty()) << "a client that made its own key gets none";
    // Of the peer's two allowed addresses, the first becomes the interface address.
    EXPECT_EQ(ownKey.interface.address, "100.100.3.4/32");
    EXPECT_EQ(ownKey.peers[0].endpoint, ":33535") << "the endpoint is made before the public address is known";

    try {
        // Two peers make 0 and 1 the valid indices, so 2 is the first one past the end.
        generateClientConfig(server, 2, "203.0.113.5");
        ADD_FAILURE() << "an index past the peers was accepted";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "Invalid peer index.");
    }
}

TEST_F(ClientConfigQrCodeTest, QrReaderReadsBackTheCompactConfiguration) {
    const auto client = generateClientConfig(serverWithClients(), 0, "203.0.113.5");
    const std::string text = client.toCompactConfString();
    const QByteArray png = ClientConfigQrCode::renderPng(text);
    ASSERT_FALSE(png.isEmpty());
    const QImage image = QImage::fromData(png, "PNG");
    EXPECT_EQ(image.size(), QSize(256, 256));

    EXPECT_EQ(decoded(png).toStdString(), text);
    EXPECT_THAT(text, HasSubstr(client.interface.getPrivateKeyBase64())) << "the code must let the client connect";
}

TEST_F(ClientConfigQrCodeTest, TextNoSymbolHoldsGivesNothing) {
    // Lower-case letters need byte mode, where the largest QR symbol holds 2953 bytes at the
    // lowest error correction but 1663 at the second highest. Whether 2000 bytes fit therefore
    // depends on the correction level and symbol size allowed.
    EXPECT_TRUE(ClientConfigQrCode::renderPng(std::string(2000, 'x')).isEmpty());
}

}  // namespace
