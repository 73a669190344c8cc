/*
 * Builds the process-wide deployment settings by starting from built-in defaults and overriding
 * single fields from an INI file. load passes the file to small reader functions, which check one
 * key and write its field when the value passes; a refused value is logged and the default stays,
 * except that a plain http address to a foreign host empties the field. The result is loaded once
 * through instance and not changed afterwards. The extra CA certificates take effect in TLS
 * connections when applyToDefaultTlsConfiguration is called.
 */
#include "Utils/DeploymentSettings.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QSslConfiguration>

#include "Utils/Logger.h"
#include "Utils/NetworkUtils.h"

namespace {

// Built-in values for a machine without a deployment file.
constexpr const char* kDefaultProduction = "https://api.quillmere.app";
constexpr const char* kDefaultStaging = "https://staging-api.quillmere.app";
constexpr const char* kDefaultDevelopment = "http://127.0.0.1:8080";
constexpr const char* kDefaultEchoUrl = "https://api.ipify.org";
constexpr const char* kDefaultFeedUrl = "https://updates.quillmere.app/ombrel-software/Quillmere";
constexpr const char* kDefaultHelpSite = "https://help.ombrel.com";
constexpr const char* kDefaultStunServers = "stun.l.google.com:19302,stun.cloudflare.com:3478";
// Where the NAT keep-alive goes: an address that exists and ignores it.
constexpr const char* kDefaultNatKeepAliveTarget = "1.1.1.1:9999";
constexpr int kMaxHostLength = 253;

// Writes the log line and nothing else: the default survives because the caller returns without
// assigning its target.
void refuse(const QString& file, const QString& key, const QString& reason) {
    Logger::error(
        QStringLiteral("DeploymentSettings: Refusing %1 in %2: %3; keeping the default").arg(key, file, reason),
        __FILE__, __LINE__);
}

// An absolute http or https URL with a host and nothing a base address must not carry.
bool isServiceUrl(const QUrl& url) {
    // User info is refused because these addresses are written to the log, where a name or
    // password in them would show. QUrl stores the scheme in lower case, so "HTTPS" passes the
    // comparison too.
    return url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty() &&
           (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

void readProjectToken(const QSettings& file, QString& target) {
    const QString key = QStringLiteral("Analytics/ProjectToken");
    if (!file.contains(key)) return;
    static const QRegularExpression projectToken(QStringLiteral("^[0-9a-f]{32}$"));
    const QString value = file.value(key).toString();
    if (!projectToken.match(value).hasMatch()) {
        // The message gives the rule but not the value, so a mistyped token does not end up in the
        // log.
        refuse(file.fileName(), key, QStringLiteral("not 32 lowercase hex digits"));
        return;
    }
    target = value;
}

// Has three outcomes for the target. An absent key or a malformed URL leaves the default, a
// well-formed http URL that fails the privacy check empties it, and any other URL replaces it.
// Users of these settings must therefore be ready for an empty QUrl, even in a field that has a
// built-in default.
void readUrl(const QSettings& file, const QString& key, QUrl& target, bool secureOnly = false) {
    if (!file.contains(key)) return;
    const QString text = file.value(key).toString().trimmed();
    // Strict mode makes a malformed address invalid, where QUrl's default tolerant mode would try
    // to repair it and yield an address the file does not contain.
    const QUrl url(text, QUrl::StrictMode);
    // This test comes before the privacy check, so with secureOnly an http address, loopback
    // included, keeps the default instead of emptying the target.
    if (!isServiceUrl(url) || (secureOnly && url.scheme() != QLatin1String("https"))) {
        refuse(file.fileName(), key,
               QStringLiteral("\"%1\" is not an %2 URL")
                   .arg(text, secureOnly ? QStringLiteral("https") : QStringLiteral("http or https")));
        return;
    }
    // Tokens, events, the account's profile and the caller's address go there. Nor does the built-in address take
    // its place: that would send them to another party than the one the file names.
    if (!NetworkUtils::keepsTrafficPrivate(url)) {
        Logger::error(QStringLiteral("DeploymentSettings: Refusing %1 %2 in %3 - plain http is used only towards a "
                                     "loopback address; it stays unused")
                          .arg(key, url.toDisplayString(), file.fileName()),
                      __FILE__, __LINE__);
        target = QUrl();
        return;
    }
    target = url;
}

// Accepts an ASCII host name or IPv4 address, a colon and a decimal port, such as
// "stun.l.google.com:19302". A bracketed IPv6 address is refused, since brackets and colons are
// not among the host characters.
bool isHostPort(const QString& entry) {
    const qsizetype colon = entry.lastIndexOf(':');
    // lastIndexOf gives -1 without a colon and 0 for an empty host; both are refused here.
    if (colon < 1) return false;
    const QString host = entry.left(colon);
    const QString port = entry.mid(colon + 1);
    if (host.size() > kMaxHostLength || host.startsWith('-') || host.startsWith('.')) return false;
    // isLetterOrNumber also accepts letters of other scripts, so the limit of 128 narrows it to
    // ASCII.
    for (const QChar c : host)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != '-' && c != '.') return false;
    // At most five digits fit an int, so toInt below cannot overflow; "99999" gets through here
    // and fails the range check.
    if (port.isEmpty() || port.size() > 5) return false;
    for (const QChar c : port)
        if (c < '0' || c > '9') return false;
    const int number = port.toInt();
    return number >= 1 && number <= 65535;
}

// QSettings splits an unquoted "a,b" into a list; a quoted value stays one text.
QStringList entriesOf(const QVariant& value) {
    // Both forms end up as the same list: a:1, b:2 arrives as two parts, and "a:1, b:2" in quotes
    // as one text that is split here. The inner split covers a quoted pair inside an unquoted
    // list. An empty value or a trailing comma leaves an empty entry, which isHostPort then
    // refuses.
    QStringList entries;
    const QStringList parts =
        value.typeId() == QMetaType::QStringList ? value.toStringList() : value.toString().split(',');
    for (const QString& part : parts)
        for (const QString& entry : part.split(',')) entries << entry.trimmed();
    return entries;
}

void readStunServers(const QSettings& file, QStringList& target) {
    const QString key = QStringLiteral("Stun/Servers");
    if (!file.contains(key)) return;
    const QStringList entries = entriesOf(file.value(key));
    // The list is taken whole or not at all: one bad entry keeps the default servers, because the
    // target is assigned after the loop.
    for (const QString& entry : entries) {
        if (!isHostPort(entry)) {
            refuse(file.fileName(), key, QStringLiteral("\"%1\" is not host:port").arg(entry));
            return;
        }
    }
    target = entries;
}

void readNatKeepAliveTarget(const QSettings& file, QString& target) {
    const QString key = QStringLiteral("NatTraversal/KeepAliveTarget");
    if (!file.contains(key)) return;
    const QString value = file.value(key).toString().trimmed();
    if (!isHostPort(value)) {
        refuse(file.fileName(), key, QStringLiteral("\"%1\" is not host:port").arg(value));
        return;
    }
    target = value;
}

void readCertificates(const QSettings& file, QList<QSslCertificate>& target) {
    const QString key = QStringLiteral("Tls/ExtraCaCertificates");
    if (!file.contains(key)) return;
    const QString path = file.value(key).toString().trimmed();
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(path, QSsl::Pem);
    // A missing file and a file without certificates both give an empty list, so one message
    // covers the two cases.
    if (certificates.isEmpty()) {
        refuse(file.fileName(), key, QStringLiteral("no PEM certificate could be read from \"%1\"").arg(path));
        return;
    }
    target = certificates;
}

}  // namespace

QString DeploymentSettings::path() {
    const QString fromEnvironment = qEnvironmentVariable(kPathVariable);
    return fromEnvironment.isEmpty() ? QString::fromLatin1(kDefaultPath) : fromEnvironment;
}

const DeploymentSettings& DeploymentSettings::instance() {
    // Loaded on the first call, so later changes to the file or the environment variable have no
    // effect until the program restarts.
    static const DeploymentSettings settings = load(path());
    return settings;
}

QUrl DeploymentSettings::helpPage(const QUrl& site, const QString& path) {
    QUrl address = site;
    // Trailing slashes go because the page path brings its own leading one: "/help/" and "/terms"
    // give "/help/terms". A page path without that slash would run into the site's last segment.
    QString sitePath = address.path();
    while (sitePath.endsWith(QLatin1Char('/'))) sitePath.chop(1);
    address.setPath(sitePath + path);
    return address;
}

DeploymentSettings DeploymentSettings::builtInDefaults() {
    DeploymentSettings settings;
    settings.productionBase_ = QUrl(QString::fromLatin1(kDefaultProduction));
    settings.stagingBase_ = QUrl(QString::fromLatin1(kDefaultStaging));
    settings.developmentBase_ = QUrl(QString::fromLatin1(kDefaultDevelopment));
    // Split without trimming or checking, so the constant must have no blanks around its commas.
    settings.stunServers_ = QString::fromLatin1(kDefaultStunServers).split(',');
    settings.natKeepAliveTarget_ = QString::fromLatin1(kDefaultNatKeepAliveTarget);
    settings.publicIpEchoUrl_ = QUrl(QString::fromLatin1(kDefaultEchoUrl));
    settings.updateFeedUrl_ = QUrl(QString::fromLatin1(kDefaultFeedUrl));
    settings.helpSite_ = QUrl(QString::fromLatin1(kDefaultHelpSite));
    // Crash reports and analytics stay off unless a deployment names where they go.
    return settings;
}

DeploymentSettings DeploymentSettings::load(const QString& path) {
    DeploymentSettings settings = builtInDefaults();
    // QSettings reports no error for a file that does not exist, so the case is told apart here.
    // It is logged as information because running without a deployment file is normal; a directory
    // at the path counts as no file too.
    if (!QFileInfo(path).isFile()) {
        Logger::info(
            QStringLiteral("DeploymentSettings: No deployment file at %1; using the built-in defaults").arg(path),
            __FILE__, __LINE__);
        return settings;
    }
    const QSettings file(path, QSettings::IniFormat);
    if (file.status() != QSettings::NoError) {
        Logger::error(QStringLiteral("DeploymentSettings: Cannot read %1; using the built-in defaults").arg(path),
                      __FILE__, __LINE__);
        return settings;
    }
    // Each reader touches its own field, so one refused value does not affect the others.
    readUrl(file, QStringLiteral("Service/Production"), settings.productionBase_);
    readUrl(file, QStringLiteral("Service/Staging"), settings.stagingBase_);
    readUrl(file, QStringLiteral("Service/Development"), settings.developmentBase_);
    readUrl(file, QStringLiteral("PublicIp/EchoUrl"), settings.publicIpEchoUrl_);
    readUrl(file, QStringLiteral("Updates/FeedUrl"), settings.updateFeedUrl_);
    readUrl(file, QStringLiteral("CrashReports/IngestionUrl"), settings.crashReportIngestionUrl_);
    readUrl(file, QStringLiteral("Analytics/Endpoint"), settings.analyticsEndpoint_);
    // People's browsers open it: only a secure address.
    readUrl(file, QStringLiteral("Help/Site"), settings.helpSite_, true);
    readProjectToken(file, settings.analyticsProjectToken_);
    readStunServers(file, settings.stunServers_);
    readNatKeepAliveTarget(file, settings.natKeepAliveTarget_);
    readCertificates(file, settings.extraCaCertificates_);
    Logger::info(
        QStringLiteral("DeploymentSettings: Read %1 (production %2)").arg(path, settings.productionBase_.toString()),
        __FILE__, __LINE__);
    return settings;
}

void DeploymentSettings::applyToDefaultTlsConfiguration() const {
    if (extraCaCertificates_.isEmpty()) return;
    // Starts from the current default so that its protocol settings and certificates stay in
    // force; connections already open keep their old configuration, so this belongs before the
    // first one.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(extraCaCertificates_);
    QSslConfiguration::setDefaultConfiguration(configuration);
    Logger::info(
        QStringLiteral("DeploymentSettings: Trusting %1 extra CA certificate(s)").arg(extraCaCertificates_.size()),
        __FILE__, __LINE__);
}
