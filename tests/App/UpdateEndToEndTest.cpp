// The update road of the real program as a person meets it: this build installed in the user's data folder as
// scripts/run.sh installs it, the next version of the same build packaged by the project's own tool and published
// on our service; the program finds it, the person downloads and installs it from the window, and the next
// version runs, calls itself by its version everywhere and keeps the person's settings and data.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVersionNumber>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "NextVersionPublishing.h"
#include "Os/ExecutableImage.h"
#include "ProgramLabFixture.h"

namespace {

namespace fs = std::filesystem;
using QuillmereTest::LabProgram;
using QuillmereTest::NatKind;
using QuillmereTest::NatLabAddresses;
using QuillmereTest::readTextFile;
using QuillmereTest::waitUntil;

// A download of the whole program and the updater's swap on a loaded machine.
constexpr auto kUpdateLimit = std::chrono::minutes(4);

// The values a window watch wrote, after its first line "watching".
std::vector<int> valuesWatched(const std::string& watchOutput) {
    std::vector<int> values;
    std::istringstream lines(readTextFile(watchOutput));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) values.push_back(std::stoi(line));
    return values;
}

class UpdateEndToEndTest : public QuillmereTest::NextVersionPublishing<QuillmereTest::ProgramLabFixture> {
protected:
    // The next version runs where this one was, calls itself by its version and has removed what the update left.
    void expectTheNextVersionRuns(LabProgram& program, const std::string& next) {
        EXPECT_TRUE(waitUntil([&] { return ended(program.programPid); }, kStartLimit)) << logs(program);
        ASSERT_TRUE(
            waitUntil([&] { return timesInLog(program, "Helper initialization successful") == 2; }, kUpdateLimit))
            << logs(program) << readTextFile(program.installRoot() + "/updater.log");
        const std::string log = programLog(program);
        EXPECT_NE(log.find("is signed by Ombrel as version " + next), std::string::npos) << log;
        EXPECT_EQ(timesInLog(program, "Quillmere is starting up... Version: " + next + " "), 1U) << log;
        EXPECT_EQ(Os::productVersionNote(program.installRoot() + "/current/Quillmere"), next);
        ASSERT_TRUE(waitUntil(
            [&] { return timesInLog(program, "started cleanly; the previous version is removed") == 1; }, kStartLimit))
            << log;
        EXPECT_TRUE(waitUntil([&] { return !windowText(program, next).empty(); }, kStartLimit))
            << lastWindowUseOutput();
        EXPECT_FALSE(fs::exists(program.installRoot() + "/previous"));
        EXPECT_FALSE(fs::exists(program.installRoot() + "/next"));
        EXPECT_FALSE(fs::exists(program.installRoot() + "/update-trial"));
    }
};

TEST_F(UpdateEndToEndTest, TheNextVersionOnTheServiceIsInstalledFromTheWindowAndRunsWithTheUsersData) {
    NatLab lab = buildNatLab(NatKind::None);
    // The package takes seconds to come, as it does on a person's line, so the window's progress can be read.
    slowDownTheInternet(lab, "8mbit");
    startService(lab.internet, NatLabAddresses::kStunPrimary);
    ASSERT_FALSE(HasFailure()) << serviceLog();
    LabProgram& program = addProgram("updating", addClientLanHost(lab), "labSettingKept=yes");
    const std::string current = QUILLMERE_PRODUCT_VERSION;
    const std::string next = publishNextVersion(service().updateFolder());
    ASSERT_TRUE(QVersionNumber::fromString(QString::fromStdString(next)) >
                QVersionNumber::fromString(QString::fromStdString(current)))
        << next << " after " << current;
    installForUpdates(program);
    const std::string dataFile = program.dataDirectory() + "/lab-data-kept";
    std::ofstream(dataFile) << "kept\n";

    startProgram(program);
    EXPECT_EQ(timesInLog(program, "Quillmere is starting up... Version: " + current + " "), 1U) << logs(program);
    // The automatic check at the start announces the next version on the banner; its button opens the dialog.
    ASSERT_TRUE(waitUntil([&] { return !windowText(program, "Update available: " + next).empty(); }, kStartLimit))
        << logs(program);
    ASSERT_TRUE(pressButton(program, "Update Now")) << lastWindowUseOutput();
    const std::string progressShown = watchWindowValues(program, "Download progress");
    ASSERT_TRUE(waitUntil([&] { return pressButton(program, "Download"); }, kStartLimit)) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return pressButton(program, "Install and Restart Quillmere"); }, kUpdateLimit))
        << lastWindowUseOutput() << logs(program);
    // The window followed the download as it went, up to the whole package.
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::vector<int> shown = valuesWatched(progressShown);
            return !shown.empty() && shown.back() == 100;
        },
        kStartLimit))
        << readTextFile(progressShown);
    const std::vector<int> percentages = valuesWatched(progressShown);
    EXPECT_TRUE(std::ranges::is_sorted(percentages)) << readTextFile(progressShown);
    EXPECT_TRUE(std::ranges::any_of(percentages, [](int shown) { return shown > 0 && shown < 100; }))
        << readTextFile(progressShown);

    // The updater waits for this version to end, swaps the install and starts the next version.
    expectTheNextVersionRuns(program, next);
    EXPECT_NE(programLog(program).find("Downloading update package"), std::string::npos);
    // The person's things are kept.
    EXPECT_EQ(readTextFile(dataFile), "kept\n");
    EXPECT_NE(readTextFile(program.settingsFile()).find("labSettingKept=yes"), std::string::npos);
}

// A feed that is a folder on the computer, named by the environment, updates the program as the service's does: the
// deployment's feed on the service stays empty.
TEST_F(UpdateEndToEndTest, TheNextVersionInAFolderNamedByTheEnvironmentIsInstalledFromTheWindow) {
    NatLab lab = buildNatLab(NatKind::None);
    startService(lab.internet, NatLabAddresses::kStunPrimary);
    ASSERT_FALSE(HasFailure()) << serviceLog();
    LabProgram& program = addProgram("folder-feed", addClientLanHost(lab));
    const std::string folder = program.home + "/update-folder";
    fs::create_directories(folder);
    const std::string next = publishNextVersion(folder);
    program.environment.push_back("QUILLMERE_UPDATE_URL=" + folder);
    installForUpdates(program);

    startProgram(program);
    EXPECT_EQ(timesInLog(program, "Using custom update URL from environment: " + folder), 1U) << logs(program);
    ASSERT_TRUE(waitUntil([&] { return !windowText(program, "Update available: " + next).empty(); }, kStartLimit))
        << logs(program);
    ASSERT_TRUE(pressButton(program, "Update Now")) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return pressButton(program, "Download"); }, kStartLimit)) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return pressButton(program, "Install and Restart Quillmere"); }, kUpdateLimit))
        << lastWindowUseOutput() << logs(program);
    expectTheNextVersionRuns(program, next);
}

}  // namespace
