#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>

// The support package's firewall part. Root reads the whole ruleset; nft refuses a user, so a user's part holds the
// rules Quillmere's helper made, as its logs record them, and says how an administrator shows the rest.
class FirewallReport {
public:
    // helperLogFiles: newest first, as the logger lists them.
    static void append(const QString& filePath, uid_t user, const QStringList& helperLogFiles);
};
