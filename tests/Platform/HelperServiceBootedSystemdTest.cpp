// The helper service on a booted systemd with polkit, as on every Debian desktop: systemd runs as the first process
// of a process namespace of the test's own, over the machine's /usr (read-only) and a copy of its /etc, in a mount
// namespace that ends with it. Inside, root installs the helper as the program does; a member of the helper's group
// in a session at the seat then starts and stops the stopped helper without an administrator; the member in no such
// session and a user outside the group cannot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Os/CommandRunner.h"
#include "support/ReadFile.h"

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;

// Lays out the root ($1), boots systemd in it with the test's steps as its only job, and returns when it has powered
// off. $2: the folder for the results; $3: the helper as it ships; $4: the operations program; $5: a cgroup (v2) of
// the test's own, the root of the container's.
constexpr const char* kBoot = R"sh(
set -e
root="$1"
mount -t tmpfs -o mode=0755 tmpfs "$root"
cd "$root"
mkdir -p usr etc proc sys dev run tmp var/lib var/log root opt/test results
chmod 1777 tmp
mount --bind /usr usr
mount -o remount,bind,ro usr
ln -s usr/bin bin; ln -s usr/lib lib; ln -s usr/lib64 lib64; ln -s usr/sbin sbin
# Another test may be adding a user at this moment: its lock files in /etc come and go. They are left out, and tar's
# status 1 (a file changed or went while it was read) is no failure here; 2 is.
tar -C /etc --exclude='./*.lock' --ignore-failed-read --warning=no-file-removed --warning=no-file-changed \
    --numeric-owner -cf tmp/etc.tar . || [ $? -eq 1 ]
tar -C etc --numeric-owner -xpf tmp/etc.tar
rm tmp/etc.tar
# None of the machine's own services runs here; neither does anything that would change the machine's kernel
# settings, modules or devices.
rm -rf etc/systemd/system/*.wants etc/systemd/system/dbus-org.*
for unit in systemd-sysctl.service systemd-binfmt.service systemd-modules-load.service modprobe@.service \
    systemd-udevd.service systemd-udev-trigger.service systemd-udev-settle.service kmod-static-nodes.service \
    systemd-hwdb-update.service proc-sys-fs-binfmt_misc.automount systemd-pstore.service systemd-timesyncd.service \
    systemd-firstboot.service systemd-networkd.service; do
    ln -sf /dev/null "etc/systemd/system/$unit"
done
: > etc/machine-id
mount -t tmpfs -o mode=0755 tmpfs dev
cp -a /dev/null /dev/zero /dev/full /dev/random /dev/urandom /dev/tty dev/
mount -t sysfs -o ro sysfs sys
mount --bind "$2" results
cp "$3" opt/test/QuillmereHelper
cp "$4" opt/test/service-operation
cat <&3 > opt/test/steps
chmod 0755 opt/test/steps
cat > etc/systemd/system/quillmere-test.target <<'UNIT'
[Unit]
Description=The helper's test
Wants=dbus.socket polkit.service systemd-logind.service quillmere-test-steps.service
UNIT
cat > etc/systemd/system/quillmere-test-steps.service <<'UNIT'
[Unit]
After=dbus.socket polkit.service systemd-logind.service
[Service]
Type=oneshot
ExecStart=/opt/test/steps
ExecStopPost=/bin/systemctl poweroff --no-block
UNIT
# A sign-in at the seat, as a display manager's: a session of logind's on seat0, which, with no terminals to switch
# between, is the seat's active one.
cat > etc/pam.d/quillmere-test-seat <<'PAM'
auth required pam_permit.so
account required pam_permit.so
session required pam_systemd.so
PAM
cat > etc/systemd/system/quillmere-test-other.service <<'UNIT'
[Service]
ExecStart=/bin/sleep infinity
UNIT
echo $$ > "$5/cgroup.procs"
# The caller's network namespace stands in for the machine's, with a table a helper there keeps. The container's is
# its own: the helper's start clears what an earlier helper left in the firewall, which would be the machine's.
nft add table ip quillmere_usernat
# systemd powers a container off by ending its first process with SIGINT, which unshare passes on.
status=0
unshare --pid --fork --kill-child --cgroup --net --root="$root" \
    env -i container=quillmere-test /lib/systemd/systemd --unit=quillmere-test.target || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 130 ]
if nft list table ip quillmere_usernat > /dev/null 2>&1; then echo "outside-table=kept" >> "$2/results"; fi
)sh";

// Runs inside, as root: each result a line "name=value" in /results/results, everything said in /results/log.
constexpr const char* kSteps = R"sh(#!/bin/sh
exec >> /results/log 2>&1
operation=/opt/test/service-operation
result() { echo "$1=$2" >> /results/results; }
# /usr is the machine's, read-only: the installer's action (none is shipped here) has a place of its own.
export QUILLMERE_POLKIT_ACTION_DIR=/opt/test/actions
as() { user="$1"; shift; setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --init-groups -- "$@"; }
# In a session of the user's own at the seat: polkit's local and active subject.
at_seat() {
    user="$1"; shift
    systemd-run --quiet --wait --pipe --uid="$user" -p PAMName=quillmere-test-seat -p Environment=XDG_SEAT=seat0 \
        -- "$@"
}
useradd --system --no-create-home --shell /usr/sbin/nologin member
useradd --system --no-create-home --shell /usr/sbin/nologin outsider
# As pkexec runs the program's install for the member: the install puts them in the group.
PKEXEC_UID="$(id -u member)" $operation install /opt/test/QuillmereHelper; result install $?
result installed-state "$(systemctl is-active quillmere-helper.service)"
# polkitd reads a new rule when it sees the file; until it has, the member's start would be asked about.
for attempt in $(seq 100); do
    at_seat member sh -c 'exec pkcheck --action-id org.freedesktop.systemd1.manage-units --process $$ \
        --detail unit quillmere-helper.service --detail verb start' > /dev/null 2>&1 && break
    sleep 0.1
done
$operation stop; result root-stop $?

at_seat member sh -c 'cat /proc/self/cgroup; loginctl show-session --property=Seat --property=Active --property=Remote \
    "$XDG_SESSION_ID"' > /results/member-session 2>&1
at_seat outsider $operation start > /results/outsider-start 2>&1; result outsider-start $?
result after-outsider "$(systemctl is-active quillmere-helper.service)"
# A member in no session at the seat: a job, a remote login, a container.
as member $operation start > /results/member-elsewhere-start 2>&1; result member-elsewhere-start $?
result after-member-elsewhere "$(systemctl is-active quillmere-helper.service)"
at_seat member $operation start > /results/member-start 2>&1; result member-start $?
result after-member-start "$(systemctl is-active quillmere-helper.service)"
# The program's check finds the helper answering the member on its socket.
at_seat member $operation start > /results/member-second-start 2>&1
at_seat member systemctl restart quillmere-helper.service; result member-restart $?
as member systemctl stop quillmere-helper.service; result member-elsewhere-stop $?
at_seat member systemctl start quillmere-test-other.service; result member-other-unit $?
at_seat member systemctl mask quillmere-helper.service; result member-mask $?
at_seat member systemctl kill quillmere-helper.service; result member-kill $?
at_seat member $operation stop; result member-stop $?
result after-member-stop "$(systemctl is-active quillmere-helper.service)"

$operation uninstall; result uninstall $?
test -e /etc/polkit-1/rules.d/50-quillmere-helper.rules; result rule-left $?
)sh";

// Gives the mount point of the first cgroup2 entry in /proc/self/mounts, or an empty string when
// there is none. A line such as "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0" yields /sys/fs/cgroup.
std::string cgroupV2Mount() {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, type, rest;
    // The three extractions take device, mount point and type; getline then swallows the options
    // and numbers, so that the next round starts at a new line.
    while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
        if (type == "cgroup2") return point;
    }
    return {};
}

// Splits at the first '=', so a value may contain more of them. Lines without one are skipped and
// a repeated name keeps its last value. A file that cannot be opened gives an empty map.
std::map<std::string, std::string> readResults(const std::string& path) {
    std::map<std::string, std::string> results;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) results[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return results;
}

// Owns the two things the boot script needs from outside: a temporary folder and a cgroup. The
// script's mounts live in its own mount namespace, so the test sees nothing of the container's
// root and learns what happened only from the results folder, which is bind-mounted into it.
class HelperServiceBootedSystemdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With CI set to "true" a missing precondition fails instead of skipping, so the test
        // cannot silently drop out there. Either way SetUp returns at that point, the test body
        // does not run, and TearDown still does.
        const char* ci = std::getenv("CI");
        const bool inCi = ci != nullptr && std::string(ci) == "true";
        if (::geteuid() != 0) {
            if (inCi) FAIL() << "booting systemd needs root";
            GTEST_SKIP() << "booting systemd needs root";
        }
        const std::string hierarchy = cgroupV2Mount();
        if (hierarchy.empty()) {
            if (inCi) FAIL() << "no cgroup v2 hierarchy is mounted";
            GTEST_SKIP() << "no cgroup v2 hierarchy is mounted";
        }
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/quillmere-booted-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Stored as soon as the folder exists, so that TearDown removes it even when a later step
        // of SetUp fails.
        folder_ = pattern;
        fs::create_directories(folder_ + "/root");
        fs::create_directories(folder_ + "/results");
        // The process id keeps runs at the same time apart. Making a directory in the cgroup
        // hierarchy creates the cgroup; create_directory returns false when one of that name is
        // already there, which ends the test here.
        cgroup_ = hierarchy + "/quillmere-booted-" + std::to_string(::getpid());
        ASSERT_TRUE(fs::create_directory(cgroup_)) << cgroup_;
    }

    // SetUp may have stopped before setting either member, so each is cleaned up only when it is
    // not empty.
    void TearDown() override {
        if (!cgroup_.empty()) {
            // The container has ended with its first process; its cgroups go once the kernel has let them go.
            EXPECT_TRUE(removeCgroups()) << cgroup_ << " is still there";
        }
        if (!folder_.empty()) fs::remove_all(folder_);
    }

    // Tries up to 100 times with 0.1 seconds between, about ten seconds in all, because the kernel
    // refuses to remove a cgroup that still has processes or children. The list of folders is
    // built anew each time. Plain rmdir is used, as the control files inside a cgroup cannot be
    // deleted one by one, which is what a remove_all would attempt.
    bool removeCgroups() const {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::vector<fs::path> folders;
            std::error_code error;
            // Cgroups can disappear during the walk. An error from opening or advancing the
            // iterator ends the walk, and the next attempt starts over.
            for (auto entry = fs::recursive_directory_iterator(cgroup_, error);
                 !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
                if (entry->is_directory()) folders.push_back(entry->path());
            }
            // The iterator yields only what lies below cgroup_, so the cgroup itself is added
            // here. Every path below it is longer, which puts it last in the order by length.
            folders.emplace_back(cgroup_);
            // Deepest first.
            std::sort(folders.begin(), folders.end(),
                      [](const fs::path& a, const fs::path& b) { return a.string().size() > b.string().size(); });
            // The results of rmdir are ignored: a folder still busy is met again on the next
            // attempt, and only the disappearance of cgroup_ counts as success.
            for (const auto& folder : folders) ::rmdir(folder.c_str());
            if (!fs::exists(cgroup_)) return true;
            ::usleep(100000);
        }
        return false;
    }

    // Reads a file the steps left in the results folder, which is /results inside the container.
    std::string said(const char* name) const { return QuillmereTest::readTextFile(folder_ + "/results/" + name); }

    // Holds "root", the mount point for the container's tmpfs, and "results". Empty until mkdtemp
    // has succeeded.
    std::string folder_;
    // The boot script moves itself into this cgroup before it unshares the cgroup namespace, which
    // makes this the root of the container's hierarchy.
    std::string cgroup_;
};

// The work is done by kSteps inside the container, in one fixed sequence in which later results
// depend on earlier ones. The expectations below run after the container has ended and only read
// what it wrote, so their order mirrors the steps but drives nothing.
TEST_F(HelperServiceBootedSystemdTest, AMemberOfTheGroupStartsAndStopsTheStoppedHelperAndNobodyElseCan) {
    Os::CommandOptions options;
    // Covers everything from laying out the root to powering off, including the steps' wait for
    // polkitd to see the new rule, whose pauses alone can add up to ten seconds.
    options.timeout = std::chrono::seconds(180);
    // The steps travel over standard input. The "exec 3<&0" put before kBoot saves that input as
    // descriptor 3 before standard input becomes /dev/null, and kBoot's "cat <&3" writes it out as
    // /opt/test/steps. Without the prefix that cat would have no descriptor to read from.
    options.input = kSteps;
    const auto booted = Os::CommandRunner::run(
        {"/usr/bin/setsid", "--wait", "/usr/bin/unshare", "--mount", "--net", "--propagation", "private", "/bin/sh",
         "-c", std::string("exec 3<&0 < /dev/null; ") + kBoot, "sh", folder_ + "/root", folder_ + "/results",
         QUILLMERE_HELPER_PATH, QUILLMERE_SERVICE_OPERATION_PATH, cgroup_},
        options);
    // Success means only that systemd booted and ended with 0 or 130 (128 + 2, SIGINT). Whether a
    // step worked is seen from the results alone.
    ASSERT_TRUE(booted.succeeded()) << booted.describe() << booted.output;
    // The at() calls below throw for a name that was not written, so steps that broke off early
    // fail the test instead of passing unnoticed.
    const auto results = readResults(folder_ + "/results/results");
    const std::string log = said("log");

    EXPECT_EQ(results.at("install"), "0") << log;
    // This line is written from outside the container, after it has ended, and only if the table
    // is still listed. Its absence is the failure, hence count() and not at().
    EXPECT_EQ(results.count("outside-table"), 1u) << "the container's helper changed the firewall outside it";
    EXPECT_EQ(results.at("installed-state"), "active") << log;
    // Root stops the helper so that the attempts that follow start from a stopped one. Otherwise
    // "inactive" after a refused start could not be expected.
    EXPECT_EQ(results.at("root-stop"), "0") << log;

    // The member's session at the seat is what polkit takes for local and active.
    EXPECT_THAT(said("member-session"),
                AllOf(HasSubstr("Seat=seat0"), HasSubstr("Active=yes"), HasSubstr("Remote=no")));
    // The operations program exits 1 when the operation failed and 2 when it was called wrongly,
    // so the exact 1 shows that the start was really attempted.
    EXPECT_EQ(results.at("outsider-start"), "1") << said("outsider-start");
    EXPECT_THAT(said("outsider-start"), HasSubstr("Interactive authentication required"));
    EXPECT_EQ(results.at("after-outsider"), "inactive");
    // This is the same user who succeeds below. Only the session differs: here the program runs
    // through setpriv, without the PAM sign-in at seat0.
    EXPECT_EQ(results.at("member-elsewhere-start"), "1") << said("member-elsewhere-start");
    EXPECT_THAT(said("member-elsewhere-start"), HasSubstr("Interactive authentication required"));
    EXPECT_EQ(results.at("after-member-elsewhere"), "inactive");

    EXPECT_EQ(results.at("member-start"), "0") << said("member-start");
    EXPECT_THAT(said("member-start"), HasSubstr("Service started successfully."));
    EXPECT_EQ(results.at("after-member-start"), "active") << log;
    // The steps record no exit status for the second start; the message alone shows that the
    // running helper was found.
    EXPECT_THAT(said("member-second-start"), HasSubstr("Service is already running."));
    EXPECT_EQ(results.at("member-restart"), "0") << log;
    // Asked through systemctl itself while the helper runs. Its failure status is not pinned down,
    // so anything but 0 counts as refused.
    EXPECT_NE(results.at("member-elsewhere-stop"), "0") << log;
    // Only the helper's unit, and only starting and stopping it.
    EXPECT_NE(results.at("member-other-unit"), "0") << log;
    // mask changes the unit's file and kill sends signals; both are asked from the seat session in
    // which start, restart and stop are allowed.
    EXPECT_NE(results.at("member-mask"), "0") << log;
    EXPECT_NE(results.at("member-kill"), "0") << log;
    EXPECT_EQ(results.at("member-stop"), "0") << log;
    // A unit that ended badly would be reported as "failed", so "inactive" also shows that the
    // helper stopped cleanly.
    EXPECT_EQ(results.at("after-member-stop"), "inactive") << log;

    EXPECT_EQ(results.at("uninstall"), "0") << log;
    // The value is the exit status of "test -e" on the rule file: 0 would mean that the file is
    // still there.
    EXPECT_NE(results.at("rule-left"), "0") << "the uninstall left the rule";
}

}  // namespace
