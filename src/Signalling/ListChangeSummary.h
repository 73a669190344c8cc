#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

// What changed in a list the service sends again and again (its servers, a server's peers), for the log: the ids
// added and removed since the last one, the first few of each.
class ListChangeSummary {
public:
    static constexpr int kNamedIds = 5;

    // " added N (first: a, b, …)" and " removed N (first: …)", each only when not empty; the set then counts as
    // the last one. With no last set every id is new.
    QString follow(const QSet<QString>& ids);
    // "N (first: a, b)" of at most kNamedIds texts, with ", …" after them when there are more; empty when none.
    static QString summarise(const QStringList& texts);

private:
    std::optional<QSet<QString>> last;
};
