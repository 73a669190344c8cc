/*
 * Chains write, flush and commit, so a failure skips the later steps.
 */
#include "Utils/WholeFileSave.h"

bool commitWhole(QSaveFile& file, const QByteArray& bytes) {
    return file.write(bytes) == bytes.size() && file.flush() && file.commit();
}
