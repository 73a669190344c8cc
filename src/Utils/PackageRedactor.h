#pragma once

#include <QString>

// Makes a folder about to be zipped for support safe to send: key files are left out, and every other
// file is redacted in place or, when it cannot be, left out too. On Linux the per-user data (keys
// included) lies inside the application data folder that support packages copy, hence the key rule.
class PackageRedactor {
public:
    // False when a file that should be left out could not be deleted, or could not be redacted (one too large to
    // read); the folder must then not be packed.
    static bool redactFolder(const QString& folder);
    // A file below a "keys" folder or with a ".key" suffix, by its path relative to the packed folder.
    static bool isKeyFile(const QString& relativePath);
};
