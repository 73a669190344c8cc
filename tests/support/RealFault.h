#pragma once

#include <sys/mman.h>

#include <cstddef>

// Makes the calling thread receive a real SIGSEGV by writing to a page mapped without access. Unlike a
// null-pointer write this is no undefined behaviour, so sanitizer builds reach the crash handlers too.
inline void writeToInaccessiblePage() {
    constexpr std::size_t kPageBytes = 4096;
    void* page = mmap(nullptr, kPageBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}
