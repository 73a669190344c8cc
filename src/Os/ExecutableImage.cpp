/*
 * Classifies a file by its ELF header and reads the text of its owner's notes. Both uses go
 * through ElfFile in a fixed order: opened(), hasMagic(), then header(), which stores the class,
 * the byte order and the table positions that hasInterpreter(), noteSections() and word() depend
 * on. For notes, noteSections() loads the raw sections, collectNotes() walks the entries in each,
 * and the public functions choose among the texts found. Damaged input ends in a cautious kind or
 * in fewer notes, not in an exception thrown for it.
 */
#include "Os/ExecutableImage.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace Os {
namespace {

constexpr std::size_t kMaxSectionCount = 65535;
constexpr std::size_t kMaxProgramHeaderCount = 65535;
// Bounds the buffer that noteSections() allocates from a size the file itself states; a larger
// section is skipped.
constexpr std::uint64_t kMaxNoteSectionBytes = 1 << 16;

// Reads the fields of one ELF file in its own class (32 or 64 bit) and byte order; every read is bounds-checked.
class ElfFile {
public:
    explicit ElfFile(const std::string& path) : in_(path, std::ios::binary) {}

    bool opened() const { return in_.is_open(); }

    // False when the file is not ELF at all; header() says whether the rest could be read.
    bool hasMagic() {
        // SELFMAG is the four bytes of the ELF magic; a shorter file fails the read and so counts
        // as not ELF.
        char magic[SELFMAG];
        return readAt(0, magic, SELFMAG) && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
    }

    bool header() {
        unsigned char ident[EI_NIDENT];
        if (!readAt(0, ident, EI_NIDENT)) return false;
        if (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) return false;
        if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB) return false;
        // Both flags must be set before the first field() call: it decodes with bigEndian_, and
        // is64_ picks the offsets below.
        is64_ = ident[EI_CLASS] == ELFCLASS64;
        bigEndian_ = ident[EI_DATA] == ELFDATA2MSB;
        const auto type = field(16, 2);
        // The entry address at offset 24 takes 8 bytes in the 64-bit class and 4 in the 32-bit
        // one, so this field starts at 32 or 28 and the later ones shift too.
        const auto programHeaderOffset = is64_ ? field(32, 8) : field(28, 4);
        const auto sectionHeaderOffset = is64_ ? field(40, 8) : field(32, 4);
        const auto programHeaderSize = is64_ ? field(54, 2) : field(42, 2);
        const auto programHeaderCount = is64_ ? field(56, 2) : field(44, 2);
        const auto sectionHeaderSize = is64_ ? field(58, 2) : field(46, 2);
        const auto sectionHeaderCount = is64_ ? field(60, 2) : field(48, 2);
        if (!type || !programHeaderOffset || !sectionHeaderOffset || !programHeaderSize || !programHeaderCount ||
            !sectionHeaderSize || !sectionHeaderCount) {
            return false;
        }
        // Members change only after every read has succeeded, so a truncated header leaves the
        // table counts at zero.
        type_ = static_cast<unsigned>(*type);
        programHeaderOffset_ = *programHeaderOffset;
        sectionHeaderOffset_ = *sectionHeaderOffset;
        programHeaderSize_ = *programHeaderSize;
        programHeaderCount_ = *programHeaderCount;
        sectionHeaderSize_ = *sectionHeaderSize;
        sectionHeaderCount_ = *sectionHeaderCount;
        return true;
    }

    unsigned type() const { return type_; }

    // nullopt when the program headers cannot be read.
    std::optional<bool> hasInterpreter() {
        // 56 and 32 are the sizes of a program header in the two classes. A smaller stated size
        // cannot be walked, unless there are no entries at all, which surely means no interpreter.
        if (programHeaderCount_ > kMaxProgramHeaderCount || programHeaderSize_ < (is64_ ? 56u : 32u)) {
            return programHeaderCount_ == 0 ? std::optional<bool>(false) : std::nullopt;
        }
        for (std::uint64_t index = 0; index < programHeaderCount_; ++index) {
            // The type is the first word of a program header in both classes.
            const auto kind = field(programHeaderOffset_ + index * programHeaderSize_, 4);
            if (!kind) return std::nullopt;
            if (*kind == PT_INTERP) return true;
        }
        return false;
    }

    // Skips a section that is unreadable or too large and still returns the others, so one damaged
    // entry does not hide the rest.
    std::vector<std::vector<char>> noteSections() {
        std::vector<std::vector<char>> sections;
        if (sectionHeaderCount_ > kMaxSectionCount || sectionHeaderSize_ < (is64_ ? 64u : 40u)) return sections;
        for (std::uint64_t index = 0; index < sectionHeaderCount_; ++index) {
            const std::uint64_t at = sectionHeaderOffset_ + index * sectionHeaderSize_;
            // The section type is at offset 4 in both classes; the file offset and size that
            // follow move with the width of the address fields.
            const auto kind = field(at + 4, 4);
            if (!kind || *kind != SHT_NOTE) continue;
            const auto offset = is64_ ? field(at + 24, 8) : field(at + 16, 4);
            const auto size = is64_ ? field(at + 32, 8) : field(at + 20, 4);
            if (!offset || !size || *size > kMaxNoteSectionBytes) continue;
            std::vector<char> bytes(*size);
            if (readAt(*offset, bytes.data(), bytes.size())) sections.push_back(std::move(bytes));
        }
        return sections;
    }

    // Decodes a word already in memory, in the file's byte order whatever the host's is. The
    // caller must make sure that four bytes are there.
    std::uint32_t word(const char* at) const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(at);
        return bigEndian_ ? (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                                (std::uint32_t(bytes[2]) << 8) | bytes[3]
                          : (std::uint32_t(bytes[3]) << 24) | (std::uint32_t(bytes[2]) << 16) |
                                (std::uint32_t(bytes[1]) << 8) | bytes[0];
    }

private:
    bool readAt(std::uint64_t offset, void* into, std::size_t count) {
        // An earlier read past the end leaves the stream failed, and seekg() would then do
        // nothing; clearing makes each read independent of the one before.
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(static_cast<char*>(into), static_cast<std::streamsize>(count));
        return in_.good() && static_cast<std::size_t>(in_.gcount()) == count;
    }

    // Width may be at most 8, the size of the buffer.
    std::optional<std::uint64_t> field(std::uint64_t offset, std::size_t width) {
        unsigned char bytes[8];
        if (!readAt(offset, bytes, width)) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            // The bytes 01 02 give 0x0201 in a little-endian file (shifts 0 and 8) and 0x0102 in a
            // big-endian one (shifts 8 and 0).
            const std::size_t shift = bigEndian_ ? (width - 1 - i) * 8 : i * 8;
            value |= std::uint64_t(bytes[i]) << shift;
        }
        return value;
    }

    std::ifstream in_;
    bool is64_ = false;
    bool bigEndian_ = false;
    unsigned type_ = ET_NONE;
    std::uint64_t programHeaderOffset_ = 0;
    std::uint64_t sectionHeaderOffset_ = 0;
    std::uint64_t programHeaderSize_ = 0;
    std::uint64_t programHeaderCount_ = 0;
    std::uint64_t sectionHeaderSize_ = 0;
    std::uint64_t sectionHeaderCount_ = 0;
};

// Rounds up to a multiple of four, as note names and descriptions are padded: 10 becomes 12, and
// 12 stays 12.
std::size_t paddedToWord(std::size_t size) { return (size + 3) & ~std::size_t(3); }

// The descriptions of the notes of owner "Quillmere" and the given type, each up to its first NUL.
void collectNotes(const ElfFile& elf, const std::vector<char>& notes, std::uint32_t wantedType,
                  std::vector<std::string>& found) {
    const std::string owner(kProductVersionNoteOwner);
    std::size_t at = 0;
    // A note starts with three words: name size, description size and type. The position never
    // exceeds the size here, so the subtraction cannot wrap.
    while (notes.size() - at >= 12) {
        const std::size_t nameSize = elf.word(notes.data() + at);
        const std::size_t descriptionSize = elf.word(notes.data() + at + 4);
        const std::uint32_t type = elf.word(notes.data() + at + 8);
        const std::size_t nameAt = at + 12;
        // Comparing with the bytes left, instead of adding the size to the position, keeps a huge
        // stated size from overflowing.
        if (nameSize > notes.size() - nameAt) break;
        const std::size_t descriptionAt = nameAt + paddedToWord(nameSize);
        // The padding alone can carry the position past the end, so that is tested before the
        // subtraction.
        if (descriptionAt > notes.size() || descriptionSize > notes.size() - descriptionAt) break;
        const std::string name(notes.data() + nameAt, nameSize);
        // The stored name counts its final NUL, so "Quillmere" has a name size of 10 and a name
        // without the NUL does not match.
        if (type == wantedType && name == owner + '\0') {
            const std::string description(notes.data() + descriptionAt, descriptionSize);
            found.push_back(description.substr(0, description.find('\0')));
        }
        // With a name size of 10 and a description size of 6, a note at 0 has its description at
        // 24 and the next note at 32.
        at = descriptionAt + paddedToWord(descriptionSize);
        if (at > notes.size()) break;
    }
}

std::vector<std::string> notesOfType(const std::string& path, std::uint32_t type) {
    std::vector<std::string> found;
    ElfFile elf(path);
    if (!elf.opened() || !elf.hasMagic() || !elf.header()) return found;
    for (const std::vector<char>& notes : elf.noteSections()) collectNotes(elf, notes, type, found);
    return found;
}

}  // namespace

ExecutableImageKind executableImageKind(const std::string& path) {
    ElfFile elf(path);
    if (!elf.opened()) return ExecutableImageKind::Program;
    // A file too short to hold the magic, such as an empty one, also ends here.
    if (!elf.hasMagic()) return ExecutableImageKind::NotAnImage;
    if (!elf.header()) return ExecutableImageKind::Program;
    switch (elf.type()) {
        case ET_REL:
            return ExecutableImageKind::KernelModule;
        case ET_DYN: {
            const std::optional<bool> interpreter = elf.hasInterpreter();
            // Position-independent programs share ET_DYN with shared libraries; a request for an
            // interpreter tells them apart. When the program headers cannot be read, the answer is
            // Program.
            return interpreter.value_or(true) ? ExecutableImageKind::Program : ExecutableImageKind::Library;
        }
        default:
            return ExecutableImageKind::Program;
    }
}

std::string productVersionNote(const std::string& path) {
    // The first version that is not empty wins, so several notes are no conflict here, unlike for
    // the role.
    for (std::string& version : notesOfType(path, kProductVersionNoteType)) {
        if (!version.empty()) return version;
    }
    return {};
}

std::string programRoleNote(const std::string& path) {
    const std::vector<std::string> roles = notesOfType(path, kProgramRoleNoteType);
    // Two roles name none: a file is one program.
    return roles.size() == 1 ? roles.front() : std::string();
}

}  // namespace Os
