#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace QuillmereTest {

// A file's whole text; empty when it cannot be read.
inline std::string readTextFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

}  // namespace QuillmereTest
