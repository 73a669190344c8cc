#include "Signalling/ServiceEndpoints.h"

#include <QHostAddress>
#include <QSettings>
#include <QUrlQuery>

#include "Utils/DeploymentSettings.h"
#include "Utils/Logger.h"
#include "Utils/NetworkUtils.h"

namespace {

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
    if (choice == QLatin1String("staging")) return ServiceEndpoints(deployment.stagingBase());
    if (choice != QLatin1String(kDevelopmentValue)) {
        if (choice != QLatin1String("production"))
            Logger::warning(QStringLiteral("ServiceEndpoints: Unknown back end \"%1\" - using production").arg(backend),
                            __FILE__, __LINE__);
        return ServiceEndpoints(deployment.productionBase());
    }
    const QUrl development = deployment.developmentBase();
    // The development back end carries tokens in clear over http and ws: never off this machine.
    if (development.scheme() == QLatin1String("http") && !NetworkUtils::isLoopbackHost(development.host())) {
        Logger::error(QStringLiteral("ServiceEndpoints: Refusing the development back end %1 - plain http is used "
                                     "only towards a loopback address")
                          .arg(development.toString()),
                      __FILE__, __LINE__);
        return std::nullopt;
    }
    return ServiceEndpoints(development);
}

std::optional<ServiceEndpoints> ServiceEndpoints::current() {
    return forBackend(storedBackend(), DeploymentSettings::instance());
}

QUrl ServiceEndpoints::webSocketUrl(const QString& deviceId) const {
    QUrl url = withPath(base_, QStringLiteral("/ws"));
    url.setScheme(base_.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    QUrlQuery query;
    // The id is read from a file as it stands: encoded whole, so no character of it can add a query item.
    query.addQueryItem(QStringLiteral("device_id"), QString::fromLatin1(QUrl::toPercentEncoding(deviceId)));
    url.setQuery(query);
    return url;
}

QUrl ServiceEndpoints::httpUrl(const QString& path) const { return withPath(base_, path); }
