/*
 * Checks the device-to-peer-index mapping through both its entries in memory and its file. Changes
 * made by associate, replace and removeAndShift reach the file without a separate save, so the
 * tests read the raw bytes or load a second object from the same path. Loading is fed hand-written
 * content to pin down what odd files do to the entries already held. The last test fills the disk
 * to see what a failed write leaves behind.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "Signalling/PeerDeviceMapping.h"
#include "support/FullFileSystem.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

class PeerDeviceMappingTest : public ::testing::Test {
protected:
    IsolatedAppEnvironment environment;
    // Built from the environment's root and then handed to mapping, so these three members must
    // keep their order.
    QString path = environment.root() + "/user/peer_device_mapping.json";
    PeerDeviceMapping mapping{path};

    void write(const QByteArray& content) {
        QFile file(path);
        // A failed ASSERT here leaves only this helper; the calling test is marked as failed but
        // runs on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QByteArray read() {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST_F(PeerDeviceMappingTest, SavedAsIndentedObjectInKeyOrderAndReadBack) {
    mapping.associate(1, "b");
    mapping.associate(0, "a");
    // "b" was added first, yet "a" comes first in the file: the order is by key, not by insertion.
    EXPECT_EQ(read(), QByteArray("{\n    \"a\": 0,\n    \"b\": 1\n}\n"));
    PeerDeviceMapping again{path};
    again.load();
    EXPECT_EQ(again.entries(), (PeerDeviceMapping::Map{{"a", 0}, {"b", 1}}));
}

TEST_F(PeerDeviceMappingTest, FileCases) {
    mapping.associate(3, "kept");
    write("{}");
    mapping.load();
    EXPECT_TRUE(mapping.entries().empty());
    mapping.associate(3, "kept");
    // Valid JSON that is not an object leaves the entries as they were, whereas the empty object
    // above and the missing file below both clear them.
    write("[1, 2]");
    mapping.load();
    EXPECT_EQ(mapping.entries(), (PeerDeviceMapping::Map{{"kept", 3}}));
    write("{\"d\": -1, \"Text\": \"x\", \"D\": 2}");
    mapping.load();
    // A negative number wraps to the top of the unsigned range, text becomes 0, and "d" and "D"
    // remain separate devices.
    EXPECT_EQ(mapping.entries(), (PeerDeviceMapping::Map{{"d", UINT64_MAX}, {"Text", 0}, {"D", 2}}));
    QFile::remove(path);
    mapping.load();
    EXPECT_TRUE(mapping.entries().empty());
}

TEST_F(PeerDeviceMappingTest, RemovalDropsSharersAndMovesHigherIndicesDown) {
    mapping.replace({{"gone", 1}, {"stale1", 1}, {"stale2", 1}, {"low", 0}, {"high", 3}});
    mapping.removeAndShift("gone");
    // The two stale devices shared index 1 with "gone" and leave with it; "high" moves from 3 to 2
    // and "low" stays, being below the removed index.
    EXPECT_EQ(mapping.entries(), (PeerDeviceMapping::Map{{"low", 0}, {"high", 2}}));
    EXPECT_EQ(environment.countInLog("Also removing peer mappings that shared index 1: stale1, stale2"), 1);
    PeerDeviceMapping onDisk{path};
    onDisk.load();
    EXPECT_EQ(onDisk.entries(), mapping.entries());
}

// The new mapping is larger than the page the old file would free by being emptied first.
TEST_F(PeerDeviceMappingTest, AFailedWriteKeepsThePreviousFileAndIsReported) {
    const QuillmereTest::FullFileSystem disk(QFileInfo(path).absolutePath());
    ASSERT_TRUE(disk.mounted()) << disk.error();
    mapping.replace({{"kept", 0}});
    const QByteArray saved = read();
    // read() also gives empty bytes for a file that can't be opened, so without this check the
    // later comparison could pass with no file at all.
    ASSERT_FALSE(saved.isEmpty());
    disk.fill();

    PeerDeviceMapping::Map many;
    for (int index = 0; index < 400; ++index) many[QStringLiteral("device-%1").arg(index)] = index;
    mapping.replace(many);
    EXPECT_FALSE(mapping.save());
    EXPECT_EQ(read(), saved);
    // Two failures are logged: one from the write inside replace and one from the explicit save.
    EXPECT_EQ(environment.countInLog("Failed to save peer-device mapping"), 2);
}

}  // namespace
