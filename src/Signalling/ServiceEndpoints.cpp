/*
 * Turns the stored back-end choice into the addresses the signalling link and the HTTP calls use.
 * A choice passes from the settings store through forBackend, which matches it to one of the
 * deployment's base addresses and yields nothing when that address is empty. The object then keeps
 * just the base, and each address is derived from it on request. A newly stored choice therefore
 * shows in the next object made by current(), not in one that already exists.
 */
#include "Signalling/ServiceEndpoints.h"

#include <QSettings>
#include <QUrlQuery>

#include "Utils/DeploymentSettings.h"
#include "Utils/Logger.h"

namespace {

// Trailing slashes go first, so a base path of "/api/" with "/ws" gives "/api/ws", and a bare "/"
// gives "/ws". The given path must bring its own leading slash. A query or fragment of the base is
// dropped.
QUrl withPath(QUrl url, const QString& path) {
    QString basePath = url.path();
    while (basePath.endsWith('/')) basePath.chop(1);
    url.setPath(basePath + path);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

}  // namespace

QString ServiceEndpoints::storedBackend() {
    const QSettings store(QStringLiteral("Quillmere"), QStringLiteral("QuillmereApp"));
    return store.value(QStringLiteral("backend"), QStringLiteral("production")).toString();
}

void ServiceEndpoints::storeBackend(const QString& backend) {
    QSettings store(QStringLiteral("Quillmere"), QStringLiteral("QuillmereApp"));
    store.setValue(QStringLiteral("backend"), backend);
}

std::optional<ServiceEndpoints> ServiceEndpoints::forBackend(const QString& backend,
                                                             const DeploymentSettings& deployment) {
    const QString choice = backend.toLower();
    QUrl base = deployment.productionBase();
    QString name = QStringLiteral("production");
    if (choice == QLatin1String("staging")) {
        base = deployment.stagingBase();
        name = QStringLiteral("staging");
    } else if (choice == QLatin1String(kDevelopmentValue)) {
        base = deployment.developmentBase();
        name = QStringLiteral("development");
    } else if (choice != QLatin1String("production")) {
        Logger::warning(QStringLiteral("ServiceEndpoints: Unknown back end \"%1\" - using production").arg(backend),
                        __FILE__, __LINE__);
    }
    // The deployment file's address in plain http off this machine was refused when read: the session tokens go
    // to no other back end in its place.
    if (base.isEmpty()) {
        Logger::error(QStringLiteral("ServiceEndpoints: The %1 back end has no usable address").arg(name), __FILE__,
                      __LINE__);
        return std::nullopt;
    }
    return ServiceEndpoints(base);
}

std::optional<ServiceEndpoints> ServiceEndpoints::current() {
    return forBackend(storedBackend(), DeploymentSettings::instance());
}

QUrl ServiceEndpoints::webSocketUrl(const QString& deviceId) const {
    QUrl url = withPath(base_, QStringLiteral("/ws"));
    // The socket scheme follows the base: https gives wss, and any other scheme gives ws.
    url.setScheme(base_.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    QUrlQuery query;
    // The id is read from a file as it stands: encoded whole, so no character of it can add a query item.
    query.addQueryItem(QStringLiteral("device_id"), QString::fromLatin1(QUrl::toPercentEncoding(deviceId)));
    url.setQuery(query);
    return url;
}

QUrl ServiceEndpoints::httpUrl(const QString& path) const { return withPath(base_, path); }
