#pragma once

#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "Os/CommandRunner.h"
#include "Os/GroupDatabase.h"
#include "Platform/HelperServiceLocations.h"
#include "TestAccountRemoval.h"

namespace QuillmereTest {

// Whether the machine's helper group lists the user as a member.
inline bool inMachineHelperGroup(const std::string& userName) {
    const group* entry = ::getgrnam(HelperServiceLocations::kDefaultGroup);
    if (entry == nullptr) return false;
    for (char** member = entry->gr_mem; *member != nullptr; ++member) {
        if (userName == *member) return true;
    }
    return false;
}

// A group of the test's own for its helpers and users, in place of the machine's: a helper of the machine never
// lets the test's users in, and a person who edits the machine's group breaks no running test. Created on demand,
// removed (with whatever made it) when this goes; remove the test's users first.
class OwnHelperGroup {
public:
    OwnHelperGroup() : name_("qmtest" + std::to_string(::getpid()) + "g" + std::to_string(counter()++)) {}
    ~OwnHelperGroup() { removeTestGroup(name_); }
    OwnHelperGroup(const OwnHelperGroup&) = delete;
    OwnHelperGroup& operator=(const OwnHelperGroup&) = delete;

    const std::string& name() const { return name_; }
    // Makes the group unless it is there; false when it could not.
    bool create() const {
        return Os::GroupDatabase::groupIdByName(name_).has_value() ||
               Os::CommandRunner::run({"/usr/sbin/groupadd", "--", name_}).succeeded();
    }

private:
    static std::atomic<int>& counter() {
        static std::atomic<int> made{0};
        return made;
    }
    const std::string name_;
};

}  // namespace QuillmereTest
