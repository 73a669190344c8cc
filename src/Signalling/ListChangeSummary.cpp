/*
 * Finds what changed between two id sets by subtracting each from the other; sets have no order,
 * so which ids get named is arbitrary.
 */
#include "Signalling/ListChangeSummary.h"

QString ListChangeSummary::follow(const QSet<QString>& ids) {
    const QSet<QString> previous = last.value_or(QSet<QString>());
    const QString added = summarise(QSet<QString>(ids).subtract(previous).values());
    const QString removed = summarise(QSet<QString>(previous).subtract(ids).values());
    last = ids;
    QString text;
    if (!added.isEmpty()) text += QStringLiteral(" added ") + added;
    if (!removed.isEmpty()) text += QStringLiteral(" removed ") + removed;
    return text;
}

QString ListChangeSummary::summarise(const QStringList& texts) {
    if (texts.isEmpty()) return {};
    QString named = texts.mid(0, kNamedIds).join(QStringLiteral(", "));
    if (texts.size() > kNamedIds) named += QStringLiteral(", \u2026");
    // The count goes in first, so a %1 inside an id is not taken for a placeholder.
    return QStringLiteral("%1 (first: %2)").arg(texts.size()).arg(named);
}
