#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>

// The program's view of the deployment file (INI): service addresses, extra CA certificates, STUN servers,
// the NAT keep-alive's target, echo, feed and ingestion URLs. Read once; a missing file or key keeps the built-in
// default, and a value that is not a valid URL or host:port list is refused with a log line and the default kept.
// An address in plain http to a host that is not a loopback one is refused too and left empty: nothing is sent to it,
// nor to a built-in address in its place.
class DeploymentSettings {
public:
    static constexpr const char* kPathVariable = "QUILLMERE_DEPLOYMENT_FILE";
    static constexpr const char* kDefaultPath = "/etc/quillmere/deployment.ini";

    // The process-wide settings, read from the file on first use.
    static const DeploymentSettings& instance();
    // The path in QUILLMERE_DEPLOYMENT_FILE, else the default path.
    static QString path();
    // Reads a file; a path that does not exist gives the built-in defaults.
    static DeploymentSettings load(const QString& path);
    static DeploymentSettings builtInDefaults();

    QUrl productionBase() const { return productionBase_; }
    QUrl stagingBase() const { return stagingBase_; }
    QUrl developmentBase() const { return developmentBase_; }
    QStringList stunServers() const { return stunServers_; }
    // host:port
    QString natKeepAliveTarget() const { return natKeepAliveTarget_; }
    QUrl publicIpEchoUrl() const { return publicIpEchoUrl_; }
    QUrl updateFeedUrl() const { return updateFeedUrl_; }
    QUrl crashReportIngestionUrl() const { return crashReportIngestionUrl_; }
    QUrl analyticsEndpoint() const { return analyticsEndpoint_; }
    // The maker's help site (https), where the downloads and the terms live.
    QUrl helpSite() const { return helpSite_; }
    // A page of a help site: its path is appended to the site's own path.
    static QUrl helpPage(const QUrl& site, const QString& path);
    // The analytics project token (32 lowercase hex digits); empty when none is deployed.
    QString analyticsProjectToken() const { return analyticsProjectToken_; }
    QList<QSslCertificate> extraCaCertificates() const { return extraCaCertificates_; }

    // Adds the extra CA certificates to the program's default TLS configuration (every later request and
    // socket trusts them beside the system store).
    void applyToDefaultTlsConfiguration() const;

private:
    QUrl productionBase_;
    QUrl stagingBase_;
    QUrl developmentBase_;
    QStringList stunServers_;
    QString natKeepAliveTarget_;
    QUrl publicIpEchoUrl_;
    QUrl updateFeedUrl_;
    QUrl crashReportIngestionUrl_;
    QUrl analyticsEndpoint_;
    QUrl helpSite_;
    QString analyticsProjectToken_;
    QList<QSslCertificate> extraCaCertificates_;
};
