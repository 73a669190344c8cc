#pragma once

#include <QString>

// What this build and machine are, as the analytics events and profiles describe them.
namespace Quillmere::Analytics::Platform {

QString osName();
QString osVersion();
// The application object's version, else the build's commit.
QString appVersion();
QString updateChannel();
QString deviceType();
// "<vendor> <product>" from the firmware's DMI data, the product alone, else "PC"; read once per process.
QString deviceModel();
QString localeName();
QString timeZoneId();
QString architecture();
QString buildAbi();

}  // namespace Quillmere::Analytics::Platform
