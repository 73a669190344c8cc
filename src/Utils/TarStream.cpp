#include "Utils/TarStream.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>

namespace {

la_ssize_t appendTo(archive*, void* target, const void* bytes, size_t length) {
    static_cast<std::string*>(target)->append(static_cast<const char*>(bytes), length);
    return static_cast<la_ssize_t>(length);
}

}  // namespace

TarStream::TarStream() : writer(archive_write_new()) {
    // Pax for names of any length and in UTF-8; no blocking, so each entry's bytes are out when it returns.
    archive_write_set_format_pax_restricted(writer);
    archive_write_set_bytes_per_block(writer, 0);
    archive_write_open2(writer, &written, nullptr, &appendTo, nullptr, nullptr);
}

TarStream::~TarStream() { archive_write_free(writer); }

std::string TarStream::entry(const QString& name, const QByteArray& content, const QDateTime& modified) {
    const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> header(archive_entry_new(),
                                                                               &archive_entry_free);
    archive_entry_set_pathname_utf8(header.get(), name.toUtf8().constData());
    archive_entry_set_filetype(header.get(), AE_IFREG);
    archive_entry_set_perm(header.get(), 0644);
    archive_entry_set_size(header.get(), content.size());
    archive_entry_set_mtime(header.get(), modified.toSecsSinceEpoch(), 0);
    // Room for the headers too: growing the text half-way would copy a whole log once more.
    constexpr std::size_t kRoomForHeaders = 64 * 1024;
    written.clear();
    written.reserve(static_cast<std::size_t>(content.size()) + kRoomForHeaders);
    const bool complete =
        archive_write_header(writer, header.get()) == ARCHIVE_OK &&
        archive_write_data(writer, content.constData(), static_cast<size_t>(content.size())) == content.size() &&
        archive_write_finish_entry(writer) == ARCHIVE_OK;
    return complete ? std::move(written) : std::string();
}

std::string TarStream::end() {
    written.clear();
    archive_write_close(writer);
    return std::move(written);
}
