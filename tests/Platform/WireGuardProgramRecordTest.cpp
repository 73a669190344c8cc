// The helper starts only the WireGuard program whose hash the install recorded in its state.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>

#include "Os/StateFile.h"
#include "Platform/FileSha256.h"
#include "Platform/WireGuardProgramRecord.h"

namespace {

TEST(WireGuardProgramRecordTest, OnlyTheRecordedProgramStartsOnceOneIsRecorded) {
    QTemporaryDir folder;
    const std::string installed = folder.filePath("quillmere-wireguard-go").toStdString();
    const std::string other = folder.filePath("other").toStdString();
    std::ofstream(installed) << "#!/bin/sh\n";
    std::ofstream(other) << "#!/bin/sh\necho other\n";
    const Os::StateFile state(folder.filePath("quillmere.state").toStdString());

    // With no hash in the state yet, even the other program passes; an empty string is the answer
    // that permits the start.
    EXPECT_EQ(WireGuardProgramRecord::checkBeforeStart(state, other), "");
    std::string error;
    ASSERT_TRUE(state.write(WireGuardProgramRecord::kHashKey, sha256HexOfFile(installed), error)) << error;
    EXPECT_EQ(WireGuardProgramRecord::checkBeforeStart(state, installed), "");
    EXPECT_EQ(WireGuardProgramRecord::checkBeforeStart(state, other),
              other + " is not the WireGuard program installed with the helper");
    // Appending keeps the path but changes the content, so the refusal below shows that the
    // comparison rests on the file's present bytes and not on its name.
    std::ofstream(installed, std::ios::app) << "# changed\n";
    EXPECT_NE(WireGuardProgramRecord::checkBeforeStart(state, installed), "");
    // A program that cannot be read has no hash to match, so it is refused as well once a record
    // exists.
    EXPECT_NE(WireGuardProgramRecord::checkBeforeStart(state, folder.filePath("missing").toStdString()), "");
}

}  // namespace
