#include "TestSettingsFolder.h"

#include <QSettings>
#include <QStandardPaths>

namespace {

QString& current() {
    static QString folder;
    return folder;
}

}  // namespace

namespace TestSettingsFolder {

QString use(const QString& folder) {
    QString previous = current();
    current() = folder;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
    return previous;
}

void restore(const QString& previous) {
    // What Qt itself would have chosen, read from the environment as it is now.
    use(previous.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) : previous);
    if (previous.isEmpty()) current().clear();
}

}  // namespace TestSettingsFolder
