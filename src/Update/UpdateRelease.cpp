/*
 * Reads the release feed and picks the update to offer. parseFeed turns the JSON into a vector of
 * UpdateAsset, with readAsset checking each element, and a single bad element rejects the whole
 * feed. newestFullRelease chooses from such a vector by version number, while isCriticalUpdate
 * judges a text of release notes on its own. A feed that fails comes back as an empty optional
 * with the reason in error.
 */
#include "UpdateRelease.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QVersionNumber>
#include <cmath>

namespace UpdateRelease {
namespace {

// This is 2^63, one more than the largest qint64. A double holds it exactly but cannot hold 2^63 -
// 1, so the bound itself is tested with >=.
constexpr double kSizeBound = 9223372036854775808.0;

// An absent optional field succeeds and leaves value as it was. A field that is present but null
// is not undefined, so it is refused even when optional.
bool readString(const QJsonObject& object, const char* key, QString& value, QString& error, bool optional = false) {
    const QJsonValue field = object.value(QLatin1String(key));
    if (field.isUndefined() && optional) return true;
    if (!field.isString()) {
        error = QStringLiteral("an asset's \"%1\" is not a text").arg(QLatin1String(key));
        return false;
    }
    value = field.toString();
    return true;
}

std::optional<UpdateAsset> readAsset(const QJsonValue& value, QString& error) {
    if (!value.isObject()) {
        error = QStringLiteral("an asset is not an object");
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    UpdateAsset asset;
    // The chain stops at the first field that fails, so error describes that one. Only
    // NotesMarkdown may be absent.
    if (!readString(object, "PackageId", asset.packageId, error) ||
        !readString(object, "Version", asset.version, error) || !readString(object, "Type", asset.type, error) ||
        !readString(object, "FileName", asset.fileName, error) || !readString(object, "SHA256", asset.sha256, error) ||
        !readString(object, "NotesMarkdown", asset.notesMarkdown, error, true)) {
        return std::nullopt;
    }
    static const QRegularExpression hexDigest(QStringLiteral("^[0-9a-fA-F]{64}$"));
    if (!hexDigest.match(asset.sha256).hasMatch()) {
        error = QStringLiteral("the SHA-256 of %1 is not 64 hex digits").arg(asset.fileName);
        return std::nullopt;
    }
    // Digests that differ only in letter case become the same text.
    asset.sha256 = asset.sha256.toLower();
    const QJsonValue size = object.value(QLatin1String("Size"));
    // A size that is missing or not a number becomes -1 and is refused. 0 passes; 1.5 fails
    // because its floor is 1.
    const double bytes = size.toDouble(-1);
    if (!size.isDouble() || bytes < 0 || bytes != std::floor(bytes)) {
        error = QStringLiteral("the size of %1 is not a whole number of bytes").arg(asset.fileName);
        return std::nullopt;
    }
    // Converting a double at or past 2^63 to qint64 is undefined.
    if (bytes >= kSizeBound) {
        error = QStringLiteral("the size of %1 is too large").arg(asset.fileName);
        return std::nullopt;
    }
    asset.size = static_cast<qint64>(bytes);
    // fromString reads the leading numbers and ignores what follows, so 1.4.0-beta passes as
    // 1.4.0, while beta gives a null version and is refused.
    if (QVersionNumber::fromString(asset.version).isNull()) {
        error = QStringLiteral("'%1' is not a version").arg(asset.version);
        return std::nullopt;
    }
    return asset;
}

}  // namespace

QString feedFileName(const QString& channel) { return QStringLiteral("releases.%1.json").arg(channel); }

std::optional<std::vector<UpdateAsset>> parseFeed(const QByteArray& feed, QString& error) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(feed, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = QStringLiteral("the feed is not JSON: %1").arg(parseError.errorString());
        return std::nullopt;
    }
    const QJsonValue assets = document.object().value(QLatin1String("Assets"));
    // When the JSON is an array, object() gives an empty object, so the lookup above finds nothing
    // and the refusal comes here.
    if (!document.isObject() || !assets.isArray()) {
        error = QStringLiteral("the feed has no \"Assets\" list");
        return std::nullopt;
    }
    std::vector<UpdateAsset> result;
    for (const QJsonValue& value : assets.toArray()) {
        auto asset = readAsset(value, error);
        // readAsset has already set error. An empty Assets list, by contrast, gives an empty
        // vector and no error.
        if (!asset) return std::nullopt;
        result.push_back(*asset);
    }
    return result;
}

std::optional<UpdateAsset> newestFullRelease(const std::vector<UpdateAsset>& assets, const QString& currentVersion) {
    // Starting from the current version rules out older and equal releases. From 1.2.0, with
    // 1.1.0, 1.9.0 and 1.10.0 in the feed, the result is 1.10.0, since segments compare as
    // numbers. An unreadable current version is null and sorts below every readable one.
    QVersionNumber newest = QVersionNumber::fromString(currentVersion);
    std::optional<UpdateAsset> found;
    for (const UpdateAsset& asset : assets) {
        const QVersionNumber version = QVersionNumber::fromString(asset.version);
        // With <= the first of two equal versions in feed order is kept.
        if (asset.type.compare(QLatin1String("Full"), Qt::CaseInsensitive) != 0 || version <= newest) continue;
        newest = version;
        found = asset;
    }
    return found;
}

bool isCriticalUpdate(const QString& releaseNotes) {
    // Only the start of the trimmed text counts: "Critical: fixes a crash" is critical, "Fixes a
    // critical: crash" is not.
    const QString notes = releaseNotes.trimmed();
    for (const char* marker : {"[CRITICAL]", "CRITICAL UPDATE", "CRITICAL:"}) {
        if (notes.startsWith(QLatin1String(marker), Qt::CaseInsensitive)) return true;
    }
    return false;
}

}  // namespace UpdateRelease
