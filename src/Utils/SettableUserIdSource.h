#pragma once

#include <QMutex>

#include "Utils/IUserIdSource.h"

// A user id source that is told the id; stands in for the session holder until one exists and in tests.
class SettableUserIdSource : public IUserIdSource {
public:
    explicit SettableUserIdSource(const QString& userId = {});

    QString getUserId() const override;
    void setUserId(const QString& userId);

private:
    mutable QMutex mutex;
    QString userId;
};
