#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>

// Makes a folder about to be zipped for support safe to send: key files are left out, and every other
// file is redacted in place or, when it cannot be, left out too. On Linux the per-user data (keys
// included) lies inside the application data folder that support packages copy, hence the key rule.
class PackageRedactor {
public:
    // A file from elsewhere (a log) to be put into the folder under the given name, already redacted.
    struct AddedFile {
        QString source;
        QString name;
    };

    // Takes an added file's redacted content; false when the package must not be made.
    using AddedFileSink = std::function<bool(const AddedFile& file, const QByteArray& content)>;

    // False when a file that should be left out could not be deleted; the folder must then not be packed.
    // The added files are read once and written redacted: they are never copied first and read again.
    static bool redactFolder(const QString& folder, const QList<AddedFile>& added = {});
    // The same, but the added files go to the sink in the order given, on the calling thread, while the next
    // ones are redacted: only a few are held at a time. False also when the sink refused one.
    static bool redactFolder(const QString& folder, const QList<AddedFile>& added, const AddedFileSink& sink);
    // A file below a "keys" folder or with a ".key" suffix, by its path relative to the packed folder.
    static bool isKeyFile(const QString& relativePath);
};
