#pragma once

#include <QString>

// What the update dialog tells a person about a failed download or install: what failed and what to do, in
// plain words. The technical text stays in the log, where the manager wrote it.
QString updateErrorForPeople(const QString& technical);
