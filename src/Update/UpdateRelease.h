#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

// One package of a channel's releases file, as the feed lists it.
struct UpdateAsset {
    QString packageId;
    QString version;
    QString type;  // "Full" is the only kind installed
    QString fileName;
    QString sha256;   // lower-case hex
    qint64 size = 0;  // bytes; 0: not given
    QString notesMarkdown;
};

namespace UpdateRelease {

// The releases file of a channel: "releases.CHANNEL.json".
QString feedFileName(const QString& channel);

// Reads a releases file strictly: an object whose "Assets" array holds objects with the string fields
// "PackageId", "Version", "Type", "FileName", "SHA256" (64 hex digits), the integer "Size" (0 or more) and an
// optional string "NotesMarkdown". Anything else gives no result and the reason in error.
std::optional<std::vector<UpdateAsset>> parseFeed(const QByteArray& feed, QString& error);

// The full package of the highest version above currentVersion; none when there is nothing newer.
std::optional<UpdateAsset> newestFullRelease(const std::vector<UpdateAsset>& assets, const QString& currentVersion);

// The update is critical when its trimmed notes begin with "[CRITICAL]", "CRITICAL UPDATE" or "CRITICAL:", in
// any case.
bool isCriticalUpdate(const QString& releaseNotes);

}  // namespace UpdateRelease
