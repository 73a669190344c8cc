/*
 * Checks how Os::executableImageKind sorts files and what Os::productVersionNote reads from them.
 * Real binaries come from paths fixed at build time, while damaged and foreign files are written
 * by the fixture into a folder removed after each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "Os/ExecutableImage.h"

namespace {

class ExecutableImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name in the path keeps tests that run side by side out of each other's files.
        folder_ = std::filesystem::temp_directory_path() /
                  ("quillmere-image-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string write(const std::string& name, const std::string& bytes) {
        const auto path = folder_ / name;
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before its path is handed on.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path folder_;
};

TEST_F(ExecutableImageTest, KindsOfFiles) {
    const std::string program = read(QUILLMERE_TEST_PROGRAM_PATH);
    struct Case {
        const char* what;
        std::string path;
        Os::ExecutableImageKind kind;
    };
    // A file that claims to be ELF but cannot be read to a verdict counts as Program, and so does
    // a missing one; NotAnImage needs a readable start that is not ELF. The magic is split in two
    // literals because E is a hexadecimal digit and would be taken into the \x escape. The Windows
    // sample ends at its NUL, so the file holds three bytes.
    const Case cases[] = {
        {"program (PIE with an interpreter)", QUILLMERE_TEST_PROGRAM_PATH, Os::ExecutableImageKind::Program},
        {"shared library", QUILLMERE_SHARED_LIBRARY_PATH, Os::ExecutableImageKind::Library},
        {"relocatable object", QUILLMERE_OBJECT_FILE_PATH, Os::ExecutableImageKind::KernelModule},
        {"text", write("Main.qml", "import QtQuick\n"), Os::ExecutableImageKind::NotAnImage},
        {"empty file", write("empty", ""), Os::ExecutableImageKind::NotAnImage},
        {"Windows image", write("x.exe", "MZ\x90\0"), Os::ExecutableImageKind::NotAnImage},
        {"ELF magic only",
         write("magic",
               "\x7f"
               "ELF"),
         Os::ExecutableImageKind::Program},
        {"program cut after its header", write("cut", program.substr(0, 64)), Os::ExecutableImageKind::Program},
        {"missing file", (folder_ / "missing").string(), Os::ExecutableImageKind::Program},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Os::executableImageKind(c.path), c.kind);
    }
}

TEST_F(ExecutableImageTest, ReadsTheProductVersionNote) {
    EXPECT_EQ(Os::productVersionNote(QUILLMERE_TEST_PROGRAM_PATH), "2.0.1");
    EXPECT_EQ(Os::productVersionNote(QUILLMERE_SHARED_LIBRARY_PATH), "");
    const std::string program = read(QUILLMERE_TEST_PROGRAM_PATH);
    // Half of the program still begins with a valid header, but the cut file must yield an empty
    // version, just like the library without a note.
    EXPECT_EQ(Os::productVersionNote(write("cut", program.substr(0, program.size() / 2))), "");
}

}  // namespace
