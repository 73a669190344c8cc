#include "Utils/TarStream.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>

namespace {

// Without blocking, the writer hands the content on exactly as it was given: a log of 10 MiB reaches the
// archiver straight from where it was redacted. Anything else where the content belongs fails the entry.
la_ssize_t receive(archive*, void* target, const void* bytes, size_t length) {
    auto& output = *static_cast<TarStream::Output*>(target);
    if (output.contentExpected) {
        if (bytes != output.contentExpected) return ARCHIVE_FATAL;
        output.contentExpected += length;
    } else if (output.text) {
        // Bytes outside an entry or the end (the writer closing itself when freed) go nowhere.
        output.text->append(static_cast<const char*>(bytes), length);
    }
    return static_cast<la_ssize_t>(length);
}

}  // namespace

TarStream::TarStream() : writer(archive_write_new()) {
    // Pax for names of any length and in UTF-8; no blocking, so each entry's bytes are out when it returns.
    archive_write_set_format_pax_restricted(writer);
    archive_write_set_bytes_per_block(writer, 0);
    archive_write_open2(writer, &output, nullptr, &receive, nullptr, nullptr);
}

TarStream::~TarStream() { archive_write_free(writer); }

std::optional<TarStream::Framing> TarStream::frame(const QString& name, const QByteArray& content,
                                                   const QDateTime& modified) {
    const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> header(archive_entry_new(),
                                                                               &archive_entry_free);
    archive_entry_set_pathname_utf8(header.get(), name.toUtf8().constData());
    archive_entry_set_filetype(header.get(), AE_IFREG);
    archive_entry_set_perm(header.get(), 0644);
    archive_entry_set_size(header.get(), content.size());
    archive_entry_set_mtime(header.get(), modified.toSecsSinceEpoch(), 0);
    Framing framing;
    output.text = &framing.header;
    bool complete = archive_write_header(writer, header.get()) == ARCHIVE_OK;
    if (complete && !content.isEmpty()) {
        output.contentExpected = content.constData();
        complete =
            archive_write_data(writer, content.constData(), static_cast<size_t>(content.size())) == content.size();
        output.contentExpected = nullptr;
    }
    output.text = &framing.trailer;
    complete = complete && archive_write_finish_entry(writer) == ARCHIVE_OK;
    output.text = nullptr;
    if (!complete) return std::nullopt;
    return framing;
}

std::string TarStream::end() {
    std::string trailer;
    output.text = &trailer;
    archive_write_close(writer);
    output.text = nullptr;
    return trailer;
}
