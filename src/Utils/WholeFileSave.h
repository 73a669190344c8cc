#pragma once

#include <QByteArray>
#include <QSaveFile>

// Writes bytes to an opened QSaveFile and puts it in place; true only when every byte was written. This Qt's
// commit reports success after its own flush failed (a full disk) and puts the short file in place of the old one,
// so the flush is made and checked first; on failure the old file stays and file.errorString() says why.
bool commitWhole(QSaveFile& file, const QByteArray& bytes);
