/*
 * Answers the analytics code's questions about the machine and build from Qt, the firmware's files
 * under /sys and a few fixed texts. The functions are independent and can be called in any order,
 * except that the version depends on whether the application object's version has been set by
 * then. Only the device model is kept between calls.
 */
#include "Analytics/AnalyticsPlatform.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QSysInfo>
#include <QTimeZone>

namespace Quillmere::Analytics::Platform {

namespace {

// A file that cannot be opened and a blank one both give an empty string, so callers test only
// isEmpty().
QString readTrimmed(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

QString readDeviceModel() {
    const QString vendor = readTrimmed(QStringLiteral("/sys/class/dmi/id/sys_vendor"));
    const QString product = readTrimmed(QStringLiteral("/sys/class/dmi/id/product_name"));
    if (!vendor.isEmpty() && !product.isEmpty()) return vendor + QLatin1Char(' ') + product;
    // A vendor without a product is not used: it falls through to the device type.
    if (!product.isEmpty()) return product;
    return deviceType();
}

}  // namespace

QString osName() { return QStringLiteral("Linux"); }

QString osVersion() { return QSysInfo::productVersion(); }

QString appVersion() {
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral(QUILLMERE_GIT_HASH) : version;
}

QString updateChannel() { return QStringLiteral("linux-release"); }

QString deviceType() { return QStringLiteral("PC"); }

QString deviceModel() {
    // The static is initialized on the first call, once even with several threads, so later calls
    // read no files.
    static const QString model = readDeviceModel();
    return model;
}

QString localeName() { return QLocale().name(); }

QString timeZoneId() { return QString::fromUtf8(QTimeZone::systemTimeZoneId()); }

QString architecture() { return QSysInfo::currentCpuArchitecture(); }

QString buildAbi() { return QSysInfo::buildAbi(); }

}  // namespace Quillmere::Analytics::Platform
