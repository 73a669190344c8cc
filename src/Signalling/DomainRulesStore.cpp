/*
 * Writes a rule set to the caller's QSettings and reads it back, using the stored count to know
 * how many numbered groups to visit. Each beginGroup is paired with an endGroup, so the caller
 * gets the settings back at the group it passed in.
 */
#include "Signalling/DomainRulesStore.h"

#include <QSettings>

namespace DomainRulesStore {
namespace {

const QString kGroup = QStringLiteral("domains");

}  // namespace

DomainRuleSet load(QSettings& settings) {
    DomainRuleSet set;
    settings.beginGroup(kGroup);
    set.allowAllByDefault = settings.value("allowAll", true).toBool();
    const int count = settings.value("count", 0).toInt();
    // Index 0 reads "domains/0/domain" and so on; a missing flag reads as true, and a count of
    // zero or less gives no rules.
    for (int index = 0; index < count; ++index) {
        settings.beginGroup(QString::number(index));
        set.rules.append({settings.value("domain").toString(), settings.value("isAllowed", true).toBool(),
                          settings.value("isActive", true).toBool()});
        settings.endGroup();
    }
    settings.endGroup();
    return set;
}

std::optional<DomainRuleSet> loadSaved(QSettings& settings) {
    // The count marks a save: saving an empty list writes 0, so it comes back as an empty set, not
    // as nothing.
    if (!settings.contains(kGroup + QStringLiteral("/count"))) return std::nullopt;
    return load(settings);
}

void save(QSettings& settings, const DomainRuleSet& set) {
    settings.beginGroup(kGroup);
    settings.remove(QString());
    settings.setValue("allowAll", set.allowAllByDefault);
    settings.setValue("count", set.rules.size());
    for (int index = 0; index < set.rules.size(); ++index) {
        settings.beginGroup(QString::number(index));
        settings.setValue("domain", set.rules[index].domain);
        settings.setValue("isAllowed", set.rules[index].isAllowed);
        settings.setValue("isActive", set.rules[index].isActive);
        settings.endGroup();
    }
    settings.endGroup();
}

}  // namespace DomainRulesStore
