#pragma once

// What an ELF file is, and the notes that the build writes into the program: its version and its role.

#include <string>

namespace Os {

enum class ExecutableImageKind {
    NotAnImage,
    // Also every file that cannot be read or whose header is damaged: the strictest signing rule applies to it.
    Program,
    Library,
    KernelModule,
};

ExecutableImageKind executableImageKind(const std::string& path);

// The note of owner "Quillmere", type 1, in the file's note sections; empty when there is none.
std::string productVersionNote(const std::string& path);

// The note of the same owner, type 2: the name the program is installed under, which its signature thereby
// covers. Empty when there is none, or more than one.
std::string programRoleNote(const std::string& path);

inline constexpr const char* kProductVersionNoteOwner = "Quillmere";
inline constexpr unsigned kProductVersionNoteType = 1;
inline constexpr unsigned kProgramRoleNoteType = 2;

}  // namespace Os
