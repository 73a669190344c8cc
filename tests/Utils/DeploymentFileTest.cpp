/*
 * Covers the deployment file reader, both from text in memory and from a path on disk. Values are
 * asked for as "Section/Key", and a key that is not there gives nullopt instead of an error. The
 * second test changes a variable of the whole process and removes it again at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "Utils/DeploymentFile.h"

namespace {

TEST(DeploymentFileTest, ReadsSectionKeysAsQtWritesThem) {
    const auto file = DeploymentFile::parse(
        "; written by scripts/run.sh\n"
        "TopLevel=1\n"
        "[General]\n"
        "Also=top\n"
        "[Stun]\r\n"
        "Servers = 198.51.100.2:3478, stun.lab:3479 \r\n"
        "# not a key\n"
        "[Service]\n"
        "Production=\"https://svc.lab:8443\"\n"
        "broken line\n"
        "=no key\n");
    EXPECT_EQ(file.value("TopLevel"), "1");
    // Keys under [General] are asked for without a section, just like those above the first
    // section.
    EXPECT_EQ(file.value("Also"), "top");
    EXPECT_EQ(file.value("Stun/Servers"), "198.51.100.2:3478, stun.lab:3479");
    EXPECT_EQ(file.value("Service/Production"), "https://svc.lab:8443");
    // A key inside a section is not found by its bare name.
    EXPECT_EQ(file.value("Servers"), std::nullopt);
    EXPECT_EQ(file.value("Stun/Missing"), std::nullopt);
}

TEST(DeploymentFileTest, PathFromTheEnvironmentAndAMissingFileHoldsNothing) {
    ::unsetenv(DeploymentFile::kPathVariable);
    EXPECT_EQ(DeploymentFile::path(), "/etc/quillmere/deployment.ini");
    // The process id keeps test processes that run at the same time off each other's file.
    const std::string path = std::filesystem::temp_directory_path() / ("deployment-" + std::to_string(::getpid()));
    ::setenv(DeploymentFile::kPathVariable, path.c_str(), 1);
    EXPECT_EQ(DeploymentFile::path(), path);
    EXPECT_EQ(DeploymentFile::load(path).value("Stun/Servers"), std::nullopt);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next load.
    std::ofstream(path) << "[Stun]\nServers=a.lab:1\n";
    EXPECT_EQ(DeploymentFile::load(path).value("Stun/Servers"), "a.lab:1");
    std::filesystem::remove(path);
    ::unsetenv(DeploymentFile::kPathVariable);
}

}  // namespace
