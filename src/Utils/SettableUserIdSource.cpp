/*
 * Holds one replaceable user id behind a mutex, so readers on other threads get a whole, unshared
 * copy.
 */
#include "Utils/SettableUserIdSource.h"

#include <QMutexLocker>

SettableUserIdSource::SettableUserIdSource(const QString& userId) : userId(userId) {}

QString SettableUserIdSource::getUserId() const {
    QMutexLocker lock(&mutex);
    return userId;
}

void SettableUserIdSource::setUserId(const QString& newUserId) {
    QMutexLocker lock(&mutex);
    userId = newUserId;
}
