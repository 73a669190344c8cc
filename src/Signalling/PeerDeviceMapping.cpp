/*
 * Keeps a map from device id to peer index in memory and mirrors it in a JSON file. Loading fills
 * the map from the file, and associate, clear, replace and removeAndShift write the whole file
 * again after their change. A failed write is logged and the change stays in memory. dropSharers
 * changes memory only, so its result reaches the file with the next save.
 */
#include "Signalling/PeerDeviceMapping.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "Utils/SourceLog.h"
#include "Utils/WholeFileSave.h"

// A missing file empties the map, while one that cannot be opened or holds no JSON object leaves
// the map as it was.
void PeerDeviceMapping::load() {
    QFile file(filePath);
    if (!file.exists()) {
        logInfo("No peer-device mapping file found, starting with empty mapping");
        mapping.clear();
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        logError(QStringLiteral("Failed to load peer-device mapping: %1").arg(file.errorString()));
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (document.isObject()) {
        mapping.clear();
        const QJsonObject object = document.object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            // Stored as a signed 32-bit number; -1 widens to an index no bounds check accepts.
            const auto index = static_cast<std::uint64_t>(static_cast<std::int64_t>(it.value().toInt()));
            mapping[it.key()] = index;
            logInfo(QStringLiteral("Loaded mapping: device %1 => peer %2").arg(it.key()).arg(index));
        }
    }
    logInfo("Loaded peer-device mapping from disk");
}

bool PeerDeviceMapping::save() const {
    // QSaveFile does not create missing folders, so the folder has to exist before the file is
    // opened.
    QDir().mkpath(QFileInfo(filePath).absolutePath());
    QJsonObject object;
    // Narrowing reverses the widening in load: an index that was read as -1 is written as -1
    // again.
    for (const auto& [deviceId, index] : mapping) object.insert(deviceId, static_cast<std::int32_t>(index));
    logInfo(QStringLiteral("Saving peer-device mapping to %1").arg(filePath));
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Indented);
    // Written beside the file and put in its place whole, so a failed write leaves the previous mapping.
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly) || !commitWhole(file, text)) {
        logError(QStringLiteral("Failed to save peer-device mapping: %1").arg(file.errorString()));
        return false;
    }
    logInfo("Saved peer-device mapping to disk.");
    return true;
}

std::optional<std::uint64_t> PeerDeviceMapping::indexFor(const QString& deviceId) const {
    const auto it = mapping.find(deviceId);
    return it == mapping.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
}

void PeerDeviceMapping::associate(std::uint64_t index, const QString& deviceId) {
    if (deviceId.isEmpty()) return;
    // A known device moves to the new index; other devices that hold this index keep it.
    mapping[deviceId] = index;
    logInfo(QStringLiteral("Associated device ID %1 with peer index %2").arg(deviceId).arg(index));
    save();
}

// Forgets one device and leaves the other indices alone, unlike removeAndShift, which closes the
// gap.
void PeerDeviceMapping::clear(const QString& deviceId) {
    const auto it = mapping.find(deviceId);
    if (it == mapping.end()) return;
    logInfo(
        QStringLiteral("Clearing stale peer mapping for device %1 (was at index %2)").arg(deviceId).arg(it->second));
    mapping.erase(it);
    save();
}

void PeerDeviceMapping::replace(const Map& associations) {
    mapping = associations;
    save();
    logInfo("Updated peer associations from backend.");
}

// Keeps the device's own entry and erases the others at its index. With a at 2, b at 2 and c at 3,
// a call for a erases b, and c stays at 3.
void PeerDeviceMapping::dropSharers(const QString& deviceId) {
    const auto it = mapping.find(deviceId);
    if (it == mapping.end()) return;
    const std::uint64_t shared = it->second;
    QStringList sharers;
    for (auto entry = mapping.begin(); entry != mapping.end();) {
        if (entry->second == shared && entry->first != deviceId) {
            sharers << entry->first;
            entry = mapping.erase(entry);
            continue;
        }
        ++entry;
    }
    if (!sharers.isEmpty())
        logInfo(QStringLiteral("Also removing peer mappings that shared index %1: %2")
                    .arg(shared)
                    .arg(sharers.join(QStringLiteral(", "))));
}

// Follows the removal of a peer from an indexed list: the devices at its index go and higher
// indices move down by one. With a and b at 1, c at 2 and d at 0, removing a leaves c at 1 and d
// at 0.
void PeerDeviceMapping::removeAndShift(const QString& deviceId) {
    const auto it = mapping.find(deviceId);
    if (it == mapping.end()) return;
    // Copied first, because the loop erases the entry that it points to.
    const std::uint64_t removed = it->second;
    QStringList sharers;
    for (auto entry = mapping.begin(); entry != mapping.end();) {
        if (entry->second == removed) {
            if (entry->first != deviceId) sharers << entry->first;
            entry = mapping.erase(entry);
            continue;
        }
        if (entry->second > removed) --entry->second;
        ++entry;
    }
    if (!sharers.isEmpty())
        logInfo(QStringLiteral("Also removing peer mappings that shared index %1: %2")
                    .arg(removed)
                    .arg(sharers.join(QStringLiteral(", "))));
    save();
}
