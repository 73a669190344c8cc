// The name the program is installed under, as an ELF note beside its version note: the maker's signature of the
// file covers it, so root installs a signed file only as the program it is.
#include <string_view>

#include "Os/ExecutableImage.h"

static_assert(Os::kProgramRoleNoteType == 2 && std::string_view(Os::kProductVersionNoteOwner) == "Quillmere",
              "the note below is written with these values");

// An allocated SHT_NOTE section: the linker keeps it, and strip leaves it in place.
asm(".pushsection .note.quillmere.role, \"a\", @note\n"
    ".balign 4\n"
    ".long 2f - 1f\n"
    ".long 4f - 3f\n"
    ".long 2\n"
    "1: .asciz \"Quillmere\"\n"
    "2: .balign 4\n"
    "3: .asciz \"" QUILLMERE_PROGRAM_ROLE
    "\"\n"
    "4: .balign 4\n"
    ".popsection\n");
