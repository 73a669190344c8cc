#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <string>

struct archive;

// An uncompressed tar stream built entry by entry in memory, for an archiver that reads it from a pipe and
// packs each file as it arrives.
class TarStream {
public:
    TarStream();
    ~TarStream();
    TarStream(const TarStream&) = delete;
    TarStream& operator=(const TarStream&) = delete;

    // The bytes of one regular file's entry, header and content; empty when it cannot be written.
    std::string entry(const QString& name, const QByteArray& content, const QDateTime& modified);
    // The bytes that end the stream; nothing may follow.
    std::string end();

private:
    std::string written;
    archive* writer;
};
