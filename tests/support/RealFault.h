#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdio>

// Makes the calling thread receive a real SIGSEGV by writing to a page mapped without access. Unlike a
// null-pointer write this is no undefined behaviour, so sanitizer builds reach the crash handlers too.
inline void writeToInaccessiblePage() {
    constexpr std::size_t kPageBytes = 4096;
    void* page = mmap(nullptr, kPageBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

// Makes the calling thread receive a real SIGBUS by reading a mapped page that lies past the end of its file.
inline void readPastMappedFile() {
    constexpr std::size_t kPageBytes = 4096;
    std::FILE* file = std::tmpfile();
    void* page = mmap(nullptr, kPageBytes, PROT_READ, MAP_PRIVATE, fileno(file), 0);
    static_cast<void>(*static_cast<volatile const int*>(page));
}
