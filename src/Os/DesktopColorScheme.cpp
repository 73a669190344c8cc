/*
 * Reads and watches the desktop's colour preference through the settings portal. The constructor
 * subscribes to changes, readPrefersDark() asks for the present value in a blocking call, and both
 * routes end in isPrefersDark(), so they judge a value alike. Subscribing reports no first value;
 * a caller gets that from readPrefersDark().
 */
#include "Os/DesktopColorScheme.h"

#include <QDBusMessage>
#include <QDBusReply>

namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
constexpr uint kPrefersDark = 1;

// Read answers a variant inside a variant; a setting signal carries one level. Both unwrap to the number.
bool isPrefersDark(QVariant value) {
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    // A value that is not a number counts as light, as do 0 and 2.
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    return ok && scheme == kPrefersDark;
}

}  // namespace

namespace Os {

DesktopColorScheme::DesktopColorScheme(const QDBusConnection& connection, QObject* parent)
    : QObject(parent), bus(connection) {
    qRegisterMetaType<QDBusVariant>();
    // The slot is looked up by its text at run time: if its signature changes, this string must
    // follow, as the compiler will not notice.
    if (bus.isConnected())
        bus.connect(QString(), kPortalPath, kSettingsInterface, "SettingChanged", this,
                    SLOT(onSettingChanged(QString, QString, QDBusVariant)));
}

bool DesktopColorScheme::readPrefersDark() const {
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, "Read");
    call << QString(kAppearanceNamespace) << QString(kColorSchemeKey);
    const QDBusMessage reply = bus.call(call, QDBus::Block, kReadTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    return isPrefersDark(reply.arguments().constFirst());
}

void DesktopColorScheme::onSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value) {
    // The signal covers every setting of the portal, so others are filtered out here.
    if (nameSpace != QLatin1String(kAppearanceNamespace) || key != QLatin1String(kColorSchemeKey)) return;
    emit prefersDarkChanged(isPrefersDark(value.variant()));
}

}  // namespace Os
