#pragma once

#include <optional>

#include "Signalling/DomainRule.h"

class QSettings;

// The website rules in the settings group "domains": "allowAll", "count" and one nested group per rule,
// named by its index ("0", "1", ...) with "domain", "isAllowed" and "isActive".
namespace DomainRulesStore {

// Entries are taken as they stand: an empty or repeated domain stays in the list.
DomainRuleSet load(QSettings& settings);
// What the user saved, or nothing when the rules were never saved on this device.
std::optional<DomainRuleSet> loadSaved(QSettings& settings);
// Removes the whole group first, so rules beyond the new count disappear.
void save(QSettings& settings, const DomainRuleSet& set);

}  // namespace DomainRulesStore
