/*
 * Builds a signed package and its feed with the package tool, then starts the service over the
 * state folder that holds them. Tests read the listing back with listedAsset, change it and hand
 * it to the code under test, or list other bytes with publish. start has to succeed before
 * feedBase, plainPort or certificates are used, as they dereference what it creates.
 */
#include "UpdateFeedLab.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>

#include "UpdatePackageLab.h"

QString UpdateFeedLab::start() {
    DevServiceTest::ensureApplication();
    QDir().mkpath(folder());
    const auto run =
        UpdatePackageLab::runPackageTool({"--add", QUILLMERE_TEST_PROGRAM_PATH, "--updater",
                                          QUILLMERE_TEST_UPDATER_PATH, "--out", packagePath(), "--feed", feedPath()});
    if (!run.succeeded) return run.output;
    certificates_ = std::make_unique<DevServiceTest::LabCertificates>(scratch_.path());
    QString error;
    if (!certificates_->make(error)) return error;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Added to the default authorities, not put in their place, and set for the whole process, so
    // connections made later with the default configuration accept the service's certificate.
    tls.addCaCertificates(QSslCertificate::fromPath(certificates_->caPath()));
    QSslConfiguration::setDefaultConfiguration(tls);
    service_ = std::make_unique<DevServiceTest::ServiceProcess>(scratch_.filePath("state"), QStringList{});
    if (!service_->start(*certificates_, error)) return error;
    return {};
}

QString UpdateFeedLab::feedPath(const QString& channel) const {
    return folder() + "/" + UpdateRelease::feedFileName(channel);
}

// A feed that does not parse or lists nothing gives a default UpdateAsset.
UpdateAsset UpdateFeedLab::listedAsset() const {
    QString error;
    const auto assets = UpdateRelease::parseFeed(UpdatePackageLab::readFile(feedPath()), error);
    return assets && !assets->empty() ? assets->front() : UpdateAsset{};
}

// The feed is written with this one entry alone. The digest always comes from bytes, while
// keepListedSize lets the listed size disagree with them.
void UpdateFeedLab::publish(const QString& channel, const QString& fileName, const QByteArray& bytes, UpdateAsset asset,
                            bool keepListedSize) const {
    UpdatePackageLab::writeFile(folder() + "/" + fileName, bytes);
    const QJsonObject entry{
        {"PackageId", "Quillmere"},
        {"Version", asset.version},
        {"Type", asset.type},
        {"FileName", fileName},
        {"SHA256", QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())},
        {"Size", keepListedSize ? asset.size : bytes.size()},
        {"NotesMarkdown", asset.notesMarkdown}};
    UpdatePackageLab::writeFile(feedPath(channel), QJsonDocument(QJsonObject{{"Assets", QJsonArray{entry}}}).toJson());
}
