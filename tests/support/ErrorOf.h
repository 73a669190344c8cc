#pragma once

#include <exception>
#include <functional>
#include <string>

namespace QuillmereTest {

// What the call threw; empty when it threw nothing.
inline std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

}  // namespace QuillmereTest
