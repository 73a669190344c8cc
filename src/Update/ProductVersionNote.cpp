// The product version as an ELF note of the program, where the update checks read it from a signed image, and
// as the text the program calls itself by: one definition for both.
#include <string_view>

#include "Os/ExecutableImage.h"
#include "Update/ProductVersion.h"

static_assert(Os::kProductVersionNoteType == 1 && std::string_view(Os::kProductVersionNoteOwner) == "Quillmere",
              "the note below is written with these values");

// An allocated SHT_NOTE section: the linker keeps it, and strip leaves it in place.
asm(".pushsection .note.quillmere.version, \"a\", @note\n"
    ".balign 4\n"
    ".long 2f - 1f\n"
    ".long 4f - 3f\n"
    ".long 1\n"
    "1: .asciz \"Quillmere\"\n"
    "2: .balign 4\n"
    "3: .asciz \"" QUILLMERE_PRODUCT_VERSION
    "\"\n"
    "4: .balign 4\n"
    ".popsection\n");

const char* productVersion() { return QUILLMERE_PRODUCT_VERSION; }
