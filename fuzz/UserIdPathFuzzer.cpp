// Ids from the session token and the web service become folder and file names: whatever is accepted
// must stay one plain name inside its parent folder.
#include <QDir>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Utils/UserDataManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString id = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (!UserDataManager::isSafePathComponent(id)) return 0;
    const QString parent = QStringLiteral("/base/users");
    const QString joined = parent + QLatin1Char('/') + id;
    if (id.startsWith(QLatin1Char('.')) || id.contains(QLatin1Char('/')) || id.contains(QLatin1Char('\\')) ||
        id.contains(QChar(0)) || QDir::cleanPath(joined) != joined) {
        std::abort();
    }
    return 0;
}
