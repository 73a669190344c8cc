#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace QuillmereTest {

struct AccountRemovalLimits {
    // How long the user's processes get to end on SIGTERM before SIGKILL.
    std::chrono::milliseconds termGrace = std::chrono::seconds(5);
    // How long a killed process gets to be gone from /proc (its parent may reap it late) before userdel.
    std::chrono::milliseconds goneWithin = std::chrono::seconds(30);
};

// Ends every process of the user: SIGTERM, up to termGrace for them to end, then SIGKILL. Does not wait for
// the killed ones to be gone.
void endProcessesOfUser(uid_t uid, std::chrono::milliseconds termGrace);

// Removes a user a test made (and the group of its own that useradd made with it): ends its processes, waits
// until /proc shows none (zombies included: userdel counts them), runs userdel, and once more when that fails.
// A user that stays fails the test, naming what held it. Nothing happens when the user does not exist.
void removeTestUser(const std::string& name, const AccountRemovalLimits& limits = {});

// Removes a group a test made, once more when groupdel fails; a group that stays fails the test.
// Nothing happens when the group does not exist.
void removeTestGroup(const std::string& name);

}  // namespace QuillmereTest
