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

// A device's whole set of rules with the default they are exceptions to.
struct DomainRuleSet {
    QList<DomainRule> rules;
    bool allowAllByDefault = true;

    friend bool operator==(const DomainRuleSet&, const DomainRuleSet&) = default;
};

Q_DECLARE_METATYPE(DomainRule)
