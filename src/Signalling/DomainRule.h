#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

// One website rule of a client device: an exception to the allow-all or block-all default that can be
// switched off without being deleted. The address is kept as the user typed it (trimmed).
struct DomainRule {
    QString domain;
    bool isAllowed = true;
    bool isActive = true;

    friend bool operator==(const DomainRule&, const DomainRule&) = default;
};

Q_DECLARE_METATYPE(DomainRule)
