#pragma once

// Our own service over TLS serving an update folder, with the test program's signed package (version 2.0.1)
// built by the package tool and listed in the feed of the channel "linux-release". More channels can be
// published with their own packages. The process's default TLS configuration trusts the lab CA.

#include <QString>
#include <QTemporaryDir>
#include <memory>

#include "ServiceProcess.h"
#include "Update/UpdateRelease.h"

class UpdateFeedLab {
public:
    static constexpr const char* kChannel = "linux-release";
    static constexpr const char* kPackageName = "Quillmere-2.0.1-full.zip";
    static constexpr const char* kVersion = "2.0.1";

    // Empty when the lab is ready, else what failed.
    QString start();

    QString feedBase() const { return service_->httpsBase() + "/updates"; }
    // The service's plain HTTP listener on loopback, where a test can see and cut what goes over the connection.
    quint16 plainPort() const { return service_->httpPort(); }
    QString folder() const { return scratch_.filePath("state/updates"); }
    QString feedPath(const QString& channel = kChannel) const;
    QString packagePath() const { return folder() + "/" + kPackageName; }
    UpdateAsset listedAsset() const;
    const DevServiceTest::LabCertificates& certificates() const { return *certificates_; }

    // Serves bytes as fileName, listed in the feed of channel as asset (its name, size and digest filled in
    // from the bytes unless the asset gives a size of its own).
    void publish(const QString& channel, const QString& fileName, const QByteArray& bytes, UpdateAsset asset,
                 bool keepListedSize = false) const;

private:
    QTemporaryDir scratch_;
    std::unique_ptr<DevServiceTest::LabCertificates> certificates_;
    std::unique_ptr<DevServiceTest::ServiceProcess> service_;
};
