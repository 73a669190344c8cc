#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

class DeploymentSettings;

// The web service addresses of the selected back end: the "backend" setting of the back-end store picks
// one of the deployment's base addresses, and the WebSocket and HTTP paths derive from it.
class ServiceEndpoints {
public:
    // Where a caller asks for the addresses; current() unless a test points it elsewhere.
    using Source = std::function<std::optional<ServiceEndpoints>()>;

    // The value the sign-in screen's developer selector stores for the development back end.
    static constexpr const char* kDevelopmentValue = "dev";

    // The "backend" value of the store (organization "Quillmere", application "QuillmereApp").
    static QString storedBackend();
    static void storeBackend(const QString& backend);

    // "staging" and "dev" select those back ends (any letter case); every other value, typos included,
    // selects production. Nothing when the development base is plain http towards a non-loopback host.
    static std::optional<ServiceEndpoints> forBackend(const QString& backend, const DeploymentSettings& deployment);
    static std::optional<ServiceEndpoints> current();

    QUrl base() const { return base_; }
    QUrl webSocketUrl(const QString& deviceId) const;
    QUrl httpUrl(const QString& path) const;

private:
    explicit ServiceEndpoints(QUrl base) : base_(std::move(base)) {}
    QUrl base_;
};
