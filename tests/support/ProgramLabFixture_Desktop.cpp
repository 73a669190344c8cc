// A program of the lab in a person's own desktop session: the user's install, the session run-in-session.sh
// gives it, and chromium as the user's browser with the desktop's real tools between them.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ProgramLabFixture.h"

namespace fs = std::filesystem;

namespace QuillmereTest {

namespace {

// Per program namespace: each program's loopback is its own.
constexpr int kBrowserDebuggingPort = 9222;
constexpr const char* kBrowserEntry = "lab-chromium.desktop";
constexpr const char* kBrowserPolicies = "/etc/chromium/policies/managed";

std::string buildDirectory() { return fs::path(QUILLMERE_PROGRAM_PATH).parent_path().parent_path().string(); }

std::string script(const std::string& name) { return std::string(QUILLMERE_SCRIPTS_DIR) + "/" + name; }

// Flags for chromium on a closed network, and the port the tests drive it through.
std::string browserEntry(const std::string& home) {
    std::ostringstream entry;
    entry << "[Desktop Entry]\nType=Application\nName=Lab Chromium\nExec=/usr/bin/chromium --user-data-dir=" << home
          << "/browser-profile --remote-debugging-port=" << kBrowserDebuggingPort
          << " --disable-background-networking --disable-component-update --disable-sync --no-first-run"
             " --disable-quic --disable-gpu --password-store=basic %U\n"
             "MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n";
    return entry.str();
}

}  // namespace

void ProgramLabFixture::giveDesktopSession(LabProgram& program) {
    Os::CommandOptions options;
    options.timeout = std::chrono::seconds(120);
    const auto installed =
        Os::CommandRunner::run({script("install-for-user.sh"), program.userName, buildDirectory()}, options);
    ASSERT_TRUE(installed.succeeded()) << installed.describe() << installed.output;
    std::istringstream lines(installed.output);
    for (std::string line; std::getline(lines, line);) program.installedProgram = line;
    ASSERT_TRUE(fs::exists(program.installedProgram)) << installed.output;

    // The runtime folder a sign-in makes, holding the lab's session bus.
    fs::create_directories("/run/user");
    const std::string runtime = "/run/user/" + std::to_string(program.uid);
    ASSERT_FALSE(fs::exists(fs::symlink_status(runtime))) << runtime << " belongs to someone else";
    fs::create_directory_symlink(program.runtimeDirectory, runtime);
    systemFiles_.push_back(runtime);

    const std::string applications = program.home + "/.local/share/applications";
    fs::create_directories(applications);
    std::ofstream(applications + "/" + kBrowserEntry) << browserEntry(program.home);
    ASSERT_TRUE(Os::CommandRunner::run({"chown", "-R", program.userName, program.home + "/.local"}).succeeded());
    const auto preferred =
        run(program.networkNamespace, asUser(program, {"/usr/bin/xdg-mime", "default", kBrowserEntry,
                                                       "x-scheme-handler/https", "x-scheme-handler/http"}));
    ASSERT_TRUE(preferred.succeeded()) << preferred.output;

    // Each of its steps runs as the user in a session of its own: on two cores busy with other labs that took over
    // the default 30 s once.
    const auto trusted =
        Os::CommandRunner::run({script("trust-lab-ca.sh"), program.userName, service().caPath}, options);
    ASSERT_TRUE(trusted.succeeded()) << trusted.describe() << trusted.output;

    // Machine-wide, so named for this run alone; it lets only the lab service's origin open quillmere:// links.
    fs::create_directories(kBrowserPolicies);
    const std::string policy = std::string(kBrowserPolicies) + "/quillmere-lab-" + std::to_string(::getpid()) + "-" +
                               std::to_string(program.uid) + ".json";
    std::ofstream(policy) << R"({"AutoLaunchProtocolsFromOrigins": [{"protocol": "quillmere", "allowed_origins": [")"
                          << service().baseUrl() << R"("]}]})"
                          << "\n";
    ::chmod(policy.c_str(), 0644);
    systemFiles_.push_back(policy);

    fs::copy_file(QUILLMERE_DESKTOP_BROWSER_SIGN_IN_PATH, program.directory + "/desktop_browser_sign_in.py",
                  fs::copy_options::overwrite_existing);
    ::chmod((program.directory + "/desktop_browser_sign_in.py").c_str(), 0755);
}

void ProgramLabFixture::startInSession(LabProgram& program) {
    const size_t earlierStarts = timesInLog(program, "Helper initialization successful");
    // What the person's shell hands run.sh: the deployment, the lab's helper, accessibility, and a temporary folder
    // of the user's own (a shared /tmp/Quillmere would outlive the lab's user). What reaches the terminal goes to
    // programOutput.
    program.programPid =
        start(program.networkNamespace,
              {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "TMPDIR=" + program.runtimeDirectory,
               "QUILLMERE_DEPLOYMENT_FILE=" + service().deploymentFile,
               std::string(HelperServiceLocations::kSocketPathVariable) + "=" + program.helper.socketPath,
               std::string(HelperServiceLocations::kGroupVariable) + "=" + program.helper.group,
               "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", script("run-in-session.sh"), program.userName, program.display,
               program.installedProgram},
              program.programOutput());
    ASSERT_TRUE(
        waitUntil([&] { return timesInLog(program, "Helper initialization successful") > earlierStarts; }, kStartLimit))
        << logs(program);
}

bool ProgramLabFixture::signInThroughDesktop(LabProgram& program, const std::string& email) {
    const bool pressed = pressSignInPastTheWelcome(program);
    EXPECT_TRUE(pressed) << "no sign-in button\n" << lastWindowUseOutput() << logs(program);
    if (!pressed) return false;
    // Longer than the script's own limits (three steps of 90 s), so that a slow browser is told by the step it
    // ran out in.
    const auto filled = run(program.networkNamespace,
                            asUser(program, {"/usr/bin/python3", program.directory + "/desktop_browser_sign_in.py",
                                             std::to_string(kBrowserDebuggingPort), email, kPersonPassword}),
                            std::chrono::seconds(300));
    lastBrowserPage_.clear();
    std::istringstream lines(filled.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("PAGE ")) lastBrowserPage_ = line.substr(5);
    }
    EXPECT_TRUE(filled.succeeded()) << filled.describe() << filled.output << serviceLog();
    if (!filled.succeeded()) return false;
    const bool stored = waitUntil([&] { return !signedInUserId(program).empty(); }, kStartLimit);
    EXPECT_TRUE(stored) << logs(program);
    return stored;
}

}  // namespace QuillmereTest
