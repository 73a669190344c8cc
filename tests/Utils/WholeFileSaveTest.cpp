/*
 * Checks that commitWhole either replaces a file completely or, on a full disk, reports failure
 * and leaves the earlier content readable.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "Utils/WholeFileSave.h"
#include "support/FullFileSystem.h"

namespace {

QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

TEST(WholeFileSaveTest, ReplacesTheFileOrOnAFullDiskKeepsTheOldOneAndFails) {
    const QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // Declared after scratch, so it is destroyed before the directory it was set up on.
    const QuillmereTest::FullFileSystem disk(scratch.path());
    ASSERT_TRUE(disk.mounted()) << disk.error();
    const QString path = scratch.filePath("kept");
    {
        // The inner scope ends this save before the disk is filled and the path is opened again.
        QSaveFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(commitWhole(file, "old"));
    }
    ASSERT_EQ(contentOf(path), "old");
    disk.fill();

    QSaveFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_FALSE(commitWhole(file, QByteArray(3000, 'n')));
    EXPECT_EQ(file.errorString(), "No space left on device");
    EXPECT_EQ(contentOf(path), "old");
}

}  // namespace
