#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Utils/CoreLogger.h"

namespace QuillmereTest {

// While it lives, the helper's log goes to a folder of this test's own and its console echo is swallowed.
class CapturedCoreLog {
public:
    explicit CapturedCoreLog(const std::string& name)
        : directory_(std::filesystem::temp_directory_path() / ("quillmere-" + name + "-" + std::to_string(::getpid()))) {
        CoreLogger::setLogDirectory(directory_.string());
        ::testing::internal::CaptureStdout();
        CoreLogger::init(true);
    }
    ~CapturedCoreLog() {
        CoreLogger::shutdown();
        ::testing::internal::GetCapturedStdout();
        std::filesystem::remove_all(directory_);
    }
    CapturedCoreLog(const CapturedCoreLog&) = delete;
    CapturedCoreLog& operator=(const CapturedCoreLog&) = delete;

    std::string text() const {
        std::ifstream file(CoreLogger::getCurrentLogFilePath());
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }

private:
    std::filesystem::path directory_;
};

}  // namespace QuillmereTest
