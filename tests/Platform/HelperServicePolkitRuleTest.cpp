// The rule the install writes for polkitd, run as polkitd runs it: in a JavaScript context of its own whose only
// global is polkit, asked about one action and one subject at a time (node plays polkitd's engine).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Os/CommandRunner.h"
#include "Platform/HelperServicePolkitRule.h"

namespace {

// argv[1]: the rule; argv[2]: the questions, one a line as "action unit verb local active group", with "-" for a
// false flag. Answers one a line: a rule's result, or "not-handled" when no rule handled it (polkitd then asks for
// the administrator, its default for managing units).
constexpr const char* kPolkitd = R"js(
const vm = require("vm");
const rules = [];
const polkit = {
    Result: {NO: "no", YES: "yes", AUTH_SELF: "auth_self", AUTH_SELF_KEEP: "auth_self_keep",
             AUTH_ADMIN: "auth_admin", AUTH_ADMIN_KEEP: "auth_admin_keep", NOT_HANDLED: null},
    addRule: (rule) => rules.push(rule),
    addAdminRule: () => {},
    log: () => {},
};
vm.runInNewContext(process.argv[1], {polkit: polkit});
for (const question of process.argv[2].split("\n").filter((line) => line != "")) {
    const [id, unit, verb, local, active, group] = question.split(" ");
    const details = {unit: unit, verb: verb};
    const action = {id: id, lookup: (key) => details[key]};
    const groups = group == "-" ? ["users"] : ["users", group];
    const subject = {pid: 4242, user: "member", groups: groups, seat: local == "-" ? "" : "seat0", session: "2",
                     local: local != "-", active: active != "-", system_unit: "",
                     isInGroup: (name) => groups.includes(name), isInNetGroup: () => false};
    let result = null;
    for (const rule of rules) {
        result = rule(action, subject);
        if (result !== null && result !== undefined) break;
    }
    console.log(result === null || result === undefined ? "not-handled" : result);
}
)js";

constexpr const char* kManageUnits = "org.freedesktop.systemd1.manage-units";

// One line put to the rule and the answer expected to it. The description appears only in failure
// messages; action, unit and verb are sent separated by spaces, so none of them may contain one.
struct Question {
    std::string description;
    std::string action;
    std::string unit;
    std::string verb;
    bool local;
    bool active;
    bool inGroup;
    // True expects "yes". False expects "not-handled", not "no": the rule has to leave the
    // decision to polkitd's default, so that an administrator can still be asked.
    bool allowed;
};

// Builds all questions first, puts them to the rendered rule in a single node run, then matches
// the answers to the questions by position. Six subjects with five verbs make 30 questions, and
// two more vary the unit and the action. Only three of the 32 expect "yes": start, stop and
// restart by the first subject.
TEST(HelperServicePolkitRuleTest, OnlyAMemberAtTheSeatStartsStopsAndRestartsTheHelperWithoutTheAdministrator) {
    HelperServiceLocations locations;
    locations.group = "quillmere";
    const std::string rule = HelperServicePolkitRule::render(locations);
    const std::string helper = HelperServiceLocations::kUnitName;

    struct Subject {
        const char* description;
        bool local;
        bool active;
        bool inGroup;
    };
    // Only the first subject has all three properties. The second, third and fifth lack exactly
    // one each, so a rule that left out any one of the conditions would be caught.
    const Subject subjects[] = {
        {"a member in the seat's active session", true, true, true},
        {"a member in a session the seat switched away from", true, false, true},
        {"a member logged in remotely (SSH)", false, true, true},
        {"a member in no session (cron, a container)", false, false, true},
        {"a user outside the group in the seat's active session", true, true, false},
        {"a user outside the group logged in remotely", false, true, false},
    };
    std::vector<Question> questions;
    for (const Subject& subject : subjects) {
        for (const char* verb : {"start", "stop", "restart", "reload", "kill"}) {
            // reload and kill are asked as well, to show that the rule lists the verbs it allows
            // and does not accept every verb on the helper's unit.
            const bool managed =
                std::string(verb) == "start" || std::string(verb) == "stop" || std::string(verb) == "restart";
            questions.push_back({std::string(subject.description) + ", " + verb, kManageUnits, helper, verb,
                                 subject.local, subject.active, subject.inGroup,
                                 managed && subject.local && subject.active && subject.inGroup});
        }
    }
    // These two use the subject who is otherwise allowed and a verb that is otherwise allowed, so
    // only the unit, or only the action, can be the reason for the refusal.
    questions.push_back({"another unit", kManageUnits, "ssh.service", "stop", true, true, true, false});
    questions.push_back({"the unit's file (mask, enable)", "org.freedesktop.systemd1.manage-unit-files", helper,
                         "start", true, true, true, false});

    std::ostringstream asked;
    // A false flag becomes "-" and not an empty field, because the script splits on single spaces
    // and tests for "-". The group's field carries its name, which the script adds to the
    // subject's groups.
    const auto flag = [](bool set, const std::string& value) { return set ? value : std::string("-"); };
    for (const Question& question : questions) {
        asked << question.action << ' ' << question.unit << ' ' << question.verb << ' ' << flag(question.local, "local")
              << ' ' << flag(question.active, "active") << ' ' << flag(question.inGroup, locations.group) << '\n';
    }
    // With "node -e" the first extra argument is process.argv[1], so the rule and the questions
    // arrive at the indexes the script reads.
    const auto answered = Os::CommandRunner::run({"node", "-e", kPolkitd, rule, asked.str()});
    // Not started means that node could not be launched, which is a matter of the machine: a skip,
    // or a failure where CI is "true". A node that ran and failed, for instance on a rule that
    // does not parse, is caught by the assertion after this block.
    if (!answered.started) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") FAIL() << "node (Debian's nodejs) is not installed";
        GTEST_SKIP() << "node (Debian's nodejs) is not installed";
    }
    ASSERT_TRUE(answered.succeeded()) << answered.describe() << answered.output;
    std::istringstream answers(answered.output);
    for (const Question& question : questions) {
        std::string answer;
        // The script prints one line for each question, in order. Running out of lines has to stop
        // the test, as every later answer would be missing too.
        ASSERT_TRUE(std::getline(answers, answer)) << answered.output;
        EXPECT_EQ(answer, question.allowed ? "yes" : "not-handled") << question.description;
    }
}

}  // namespace
