#pragma once

#include <QString>
#include <cstdint>
#include <map>
#include <optional>

// Which client device owns which peer of the server tunnel, by peer index, kept in a JSON file of the
// signed-in user ({"device id": index, ...}). Indices move down when a lower peer is removed.
class PeerDeviceMapping {
public:
    using Map = std::map<QString, std::uint64_t>;

    explicit PeerDeviceMapping(QString filePath = {}) : filePath(std::move(filePath)) {}

    void setFilePath(const QString& path) { filePath = path; }
    // A missing file empties the mapping; a file that is not a JSON object leaves it as it was.
    void load();
    bool save() const;

    const Map& entries() const { return mapping; }
    std::optional<std::uint64_t> indexFor(const QString& deviceId) const;
    void associate(std::uint64_t index, const QString& deviceId);
    void clear(const QString& deviceId);
    void replace(const Map& associations);
    // Drops, in memory only, every other entry sharing the device's index: a removal's first step.
    void dropSharers(const QString& deviceId);
    // Drops the device and every entry sharing its index, and moves higher indices down by one.
    void removeAndShift(const QString& deviceId);

private:
    QString filePath;
    Map mapping;
};
