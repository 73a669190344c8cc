#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>
#include <string>

struct archive;

// An uncompressed tar stream built entry by entry in memory, for an archiver that reads it from a pipe and
// packs each file as it arrives.
class TarStream {
public:
    // What one regular file's entry adds around its content, which goes into the stream unchanged between them.
    struct Framing {
        std::string header;
        std::string trailer;
    };
    // Where the writer's bytes go: header and padding into the text, the content only checked to pass as it was.
    struct Output {
        std::string* text = nullptr;
        const char* contentExpected = nullptr;
    };

    TarStream();
    ~TarStream();
    TarStream(const TarStream&) = delete;
    TarStream& operator=(const TarStream&) = delete;

    // The framing of one regular file's entry; none when it cannot be written. The content is never copied.
    std::optional<Framing> frame(const QString& name, const QByteArray& content, const QDateTime& modified);
    // The bytes that end the stream; nothing may follow.
    std::string end();

private:
    Output output;
    archive* writer;
};
