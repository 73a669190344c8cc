// The website rules in the settings file: a save replaces the whole group, a load takes what is there.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include "Signalling/DomainRulesStore.h"

namespace {

class DomainRulesStoreTest : public ::testing::Test {
protected:
    // Declared before settings, because the initialiser of settings takes its path from this
    // folder. Members are destroyed in reverse order, so settings goes first, while its file's
    // folder still exists.
    QTemporaryDir folder;
    QSettings settings{folder.filePath("Quillmere.conf"), QSettings::IniFormat};
};

TEST_F(DomainRulesStoreTest, ASaveReplacesTheWholeGroup) {
    DomainRuleSet four{{{"a.example", false, true}, {"b.example", true, false}, {"c", false, true}, {"d", false, true}},
                       true};
    DomainRulesStore::save(settings, four);
    const DomainRuleSet two{{{"b.example", true, false}, {"Z.example", false, true}}, false};
    // Two rules after four: entries 2 and 3 of the first save would still show up in childGroups
    // below if save only overwrote what it writes.
    DomainRulesStore::save(settings, two);
    settings.sync();
    settings.beginGroup("domains");
    EXPECT_EQ(settings.childGroups(), (QStringList{"0", "1"}));
    EXPECT_EQ(settings.childKeys(), (QStringList{"allowAll", "count"}));
    settings.endGroup();
    EXPECT_EQ(settings.value("domains/1/domain").toString(), "Z.example");
    EXPECT_EQ(DomainRulesStore::load(settings), two);
    EXPECT_EQ(DomainRulesStore::loadSaved(settings), two);
}

TEST_F(DomainRulesStoreTest, LoadTakesTheStoreAsItStands) {
    EXPECT_EQ(DomainRulesStore::load(settings), DomainRuleSet{});
    EXPECT_FALSE(DomainRulesStore::loadSaved(settings).has_value()) << "never saved";

    // The count decides how many rules come back, here 3. Entry 1 has no isAllowed and loads as
    // allowed, entry 2 has no keys and loads with an empty domain, and the repeated domain is
    // kept.
    settings.setValue("domains/count", 3);
    settings.setValue("domains/0/domain", "a.example");
    settings.setValue("domains/0/isAllowed", false);
    settings.setValue("domains/1/domain", "a.example");
    const DomainRuleSet loaded = DomainRulesStore::load(settings);
    EXPECT_EQ(loaded, (DomainRuleSet{{{"a.example", false, true}, {"a.example", true, true}, {"", true, true}}, true}));
}

}  // namespace
