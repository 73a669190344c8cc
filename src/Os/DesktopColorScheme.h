#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

// The Windows app-theme and taskbar-theme registry values (AppsUseLightTheme, SystemUsesLightTheme): the
// desktop's light or dark preference from the freedesktop settings portal ("org.freedesktop.appearance",
// "color-scheme": 1 prefers dark, anything else counts as light) over a session bus. Without a portal the
// desktop counts as light.
namespace Os {

class DesktopColorScheme : public QObject {
    Q_OBJECT

public:
    explicit DesktopColorScheme(const QDBusConnection& bus, QObject* parent = nullptr);

    // Asks the portal now, waiting at most kReadTimeoutMs; false (light) when it does not answer.
    bool readPrefersDark() const;

    static constexpr int kReadTimeoutMs = 500;

signals:
    // The portal announced a new colour scheme.
    void prefersDarkChanged(bool dark);

private slots:
    void onSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    QDBusConnection bus;
};

}  // namespace Os
