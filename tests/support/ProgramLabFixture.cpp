#include "ProgramLabFixture.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QString>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "Os/CommandRunner.h"
#include "Os/ServiceControl.h"
#include "ServiceProcess.h"
#include "TestAccountRemoval.h"
#include "XvfbServer.h"

namespace fs = std::filesystem;

namespace QuillmereTest {

namespace {

// Runs a command in the test's own network namespace and under its own account, as the account and
// ownership changes need; what belongs to a program goes through start or run with a namespace
// instead.
Os::CommandResult runHere(const std::vector<std::string>& argv) { return Os::CommandRunner::run(argv); }

// Text of whitespace alone becomes empty. The casts matter because std::isspace is undefined for a
// negative char, which a byte of UTF-8 text can be.
std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(text.begin());
    return text;
}

// Blank lines do not count, so "a\nb\n\n" gives "b" and text without any content gives an empty
// string. signIn and deviceId use it to take the newest entry of a file whatever newlines follow
// it.
std::string lastLine(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::string last;
    while (std::getline(lines, line)) {
        if (!trimmed(line).empty()) last = trimmed(line);
    }
    return last;
}

// Counts matches that do not overlap: the search goes on behind each match, so "aa" is found once
// in "aaa". The part must not be empty, since the search moves on by its length.
size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// "sub" of a JWT's claims, without checking anything else.
std::string subjectOf(const std::string& token) {
    // For "aa.bb.cc" the dots are at 2 and 5, so the claims are the two characters from position
    // 3. Without any dot, first + 1 wraps round to 0 and the second search finds nothing either,
    // so the check below covers both cases. Claims that do not decode to a JSON object give an
    // empty subject.
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos) return {};
    const QByteArray claims = QByteArray::fromBase64(
        QByteArray::fromStdString(token.substr(first + 1, second - first - 1)), QByteArray::Base64UrlEncoding);
    return QJsonDocument::fromJson(claims).object().value("sub").toString().toStdString();
}

// The browser of the program's user: notes every address it is asked to open and, while signIn has named a
// person (e-mail address and password, a line each), opens the address in chromium (sign_in_browser.py), which
// fills in the form and hands the link the page ends on to the program.
void writeStandInBrowser(const std::string& directory, std::chrono::seconds limit) {
    fs::create_directories(directory);
    const std::string browser = directory + "/sign_in_browser.py";
    // The copy lies beside the xdg-open script and is made readable for everyone below, since the
    // program's user, not the test's account, runs it.
    fs::copy_file(QUILLMERE_SIGN_IN_BROWSER_PATH, browser, fs::copy_options::overwrite_existing);
    const std::string path = directory + "/xdg-open";
    // The limit and the paths are written into the script now, while $HOME and the person's two
    // lines are read each time an address is opened. The Python script gets the address, the
    // e-mail address, the password, the program's path and the file for the link, in that order.
    // It runs in the background in a session of its own, so the program that called xdg-open gets
    // its answer at once and does not wait for the sign-in.
    std::ofstream(path) << "#!/bin/sh\n"
                           "printf '%s\\n' \"$1\" >> \"$HOME/browser-urls\"\n"
                           // A program on a moved clock lends it to nothing it opens.
                           "unset LD_PRELOAD FAKETIME_SHARED\n"
                           "person=\"$HOME/browser-person\"\n"
                           "[ -f \"$person\" ] || exit 0\n"
                           // Only the sign-in form is filled in: a sign-out's page, opened late, is left alone.
                           "case \"$1\" in */login-form*) ;; *) exit 0 ;; esac\n"
                           // Ended by its time limit it says so (status 124); signIn waits longer than that.
                           "{ setsid timeout "
                        << limit.count() << " /usr/bin/python3 " << browser
                        << " \"$1\" \"$(sed -n 1p \"$person\")\" \"$(sed -n 2p \"$person\")\" "
                        << QUILLMERE_PROGRAM_PATH
                        << " \"$HOME/browser-link\"; echo \"sign_in_browser.py ended with status $?\"; }"
                           " >> \"$HOME/browser.out\" 2>&1 < /dev/null &\n";
    ::chmod(directory.c_str(), 0755);
    ::chmod(path.c_str(), 0755);
    ::chmod(browser.c_str(), 0755);
}

// How a started process stands: how it ended, or, while it runs, where each of its threads waits.
std::string processState(pid_t pid) {
    // Zeroed first because, with WNOHANG, waitid also succeeds for a process that still runs and
    // then leaves si_pid at 0. Comparing si_pid with the pid below is what tells an ended process
    // from a running one.
    siginfo_t ended{};
    // WNOWAIT leaves an ended process for TearDown to reap.
    if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0)
        return "process " + std::to_string(pid) + ": " + std::strerror(errno) + "\n";
    if (ended.si_pid == pid) {
        return "process " + std::to_string(pid) +
               (ended.si_code == CLD_EXITED ? " exited with code " : " was ended by signal ") +
               std::to_string(ended.si_status) + "\n";
    }
    // The debugger gets a minute, as it has to load the symbols of a large program before it can
    // print the stacks. In batch mode it detaches when it is done, so the process goes on running.
    Os::CommandOptions options;
    options.timeout = std::chrono::seconds(60);
    const auto stacks = Os::CommandRunner::run({"gdb", "-nx", "-batch", "-iex", "set print thread-events off", "-p",
                                                std::to_string(pid), "-ex", "thread apply all bt"},
                                               options);
    return "process " + std::to_string(pid) + " still runs; its threads:\n" + stacks.output;
}

}  // namespace

// Joins every regular file below the directory, each under a line with its path, in whatever order
// the file system lists them. A directory that does not exist yet gives empty text, not an
// exception, so callers can poll for a log before the program has written one.
std::string readTextTree(const std::string& directory) {
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(directory, error)) {
        if (entry.is_regular_file()) text += "--- " + entry.path().string() + "\n" + readTextFile(entry.path());
    }
    return text;
}

// Also runs for a test that failed halfway through its set-up, so each step checks what an entry
// really got: a process id, a user id, an account name.
void ProgramLabFixture::TearDown() {
    // The programs first, so that each one takes its tunnels down through its helper while that still runs.
    for (LabProgram& program : programs_) {
        // stopProgram sets the id to -1, so a program that the test has already stopped is not
        // stopped twice.
        if (program.programPid > 0) stop(program.programPid, std::chrono::seconds(15));
        // addProgram fills in the user id only once the account exists. Going on with 0 would aim
        // the next call at root's processes.
        if (program.uid == 0) continue;
        endProcessesOfUser(program.uid, std::chrono::seconds(15));
    }
    NatLabFixture::TearDown();
    // Removed only after the processes that may use them have been ended. A file that is already
    // gone is no error for fs::remove.
    for (const std::string& file : systemFiles_) fs::remove(file);
    systemFiles_.clear();
    for (const LabProgram& program : programs_) {
        // The name is set only after useradd succeeded, so an account that this fixture did not
        // create is never removed.
        if (program.userName.empty()) continue;
        EXPECT_FALSE(inMachineHelperGroup(program.userName)) << program.userName << " is in the machine's group";
        removeTestUser(program.userName);
    }
    // References and pointers that addProgram and addLoneProgram gave out end here, as does the
    // one from startService with the next line.
    programs_.clear();
    service_.reset();
}

// Starts the service in the given namespace and writes the deployment file that leads programs to
// it. Failed expectations are recorded without leaving the method, so a caller has to look at
// HasFailure before it relies on the result. A second call replaces the LabService object, which
// ends the reference returned by the first.
const LabService& ProgramLabFixture::startService(const std::string& networkNamespace, const std::string& address,
                                                  const std::string& analyticsToken) {
    service_ = std::make_unique<LabService>();
    LabService& lab = *service_;
    lab.networkNamespace = networkNamespace;
    lab.address = address;
    lab.directory = scratchDirectory() + "/service";
    fs::create_directories(lab.updateFolder());
    ::chmod(scratchDirectory().c_str(), 0755);
    ::chmod(lab.directory.c_str(), 0755);
    // The certificate is made for the very address the service listens on, because programs reach
    // it over HTTPS by that address. They accept it through the authority file named under
    // ExtraCaCertificates in the deployment file.
    DevServiceTest::LabCertificates certificates(QString::fromStdString(lab.directory));
    QString error;
    EXPECT_TRUE(certificates.make(error, QString::fromStdString(address))) << error.toStdString();
    lab.caPath = certificates.caPath().toStdString();
    ::chmod(lab.caPath.c_str(), 0644);
    lab.log = lab.directory + "/service.log";
    start(networkNamespace,
          {QUILLMERE_SERVICE_PATH, "--state-dir", lab.directory + "/state", "--tls-cert",
           certificates.certificatePath().toStdString(), "--tls-key", certificates.keyPath().toStdString(),
           "--https-address", address, "--https-port", std::to_string(LabService::kHttpsPort), "--public-url",
           lab.baseUrl(), "--http-port", "8080", "--control-port", std::to_string(LabService::kControlPort),
           "--relay-bind", address, "--relay-host", address,
           // The lab's "internet" has private addresses only.
           "--relay-private-sources",
           // No token (an empty list) leaves analytics ingestion off.
           "--analytics-tokens", analyticsToken},
          lab.log);
    // The ports file in the state folder is the sign that the service is up; starting the process
    // alone does not mean that it answers yet. The service's log explains a wait that ran out.
    EXPECT_TRUE(waitUntil([&] { return fs::exists(lab.directory + "/state/service.ports"); }, kStartLimit))
        << readTextFile(lab.log);
    // Every endpoint a program would look for on the real internet is turned to the lab here: the
    // service, the relay, the address echo, STUN, the keep-alive target, help and updates. asUser
    // passes the path on in QUILLMERE_DEPLOYMENT_FILE, so the file has to be complete before a
    // program starts.
    lab.deploymentFile = lab.directory + "/deployment.ini";
    std::ofstream(lab.deploymentFile) << "[Service]\nProduction=" << lab.baseUrl()
                                      << "\n[Tls]\nExtraCaCertificates=" << lab.caPath << "\n[Relay]\nHost=" << address
                                      << "\n[PublicIp]\nEchoUrl=" << lab.baseUrl() << "/echo\n"
                                      << "[Stun]\nServers=" << NatLabAddresses::kStunPrimary << ":"
                                      << NatLabAddresses::kStunPort << "," << NatLabAddresses::kStunAlternate << ":"
                                      << NatLabAddresses::kStunPort
                                      << "\n[NatTraversal]\nKeepAliveTarget=" << NatLabAddresses::kStunPrimary << ":"
                                      << NatLabAddresses::kStunPort << "\n[Help]\nSite=" << lab.baseUrl() << "/help\n"
                                      << "[Updates]\nFeedUrl=" << lab.baseUrl() << "/updates\n";
    // Added as a section of its own, so that without a token the program finds no analytics
    // endpoint at all, in step with the empty token list given to the service. The stream above
    // was a temporary and is already closed, so appending continues behind its text.
    if (!analyticsToken.empty()) {
        std::ofstream(lab.deploymentFile, std::ios::app)
            << "[Analytics]\nEndpoint=" << lab.baseUrl() << "\nProjectToken=" << analyticsToken << "\n";
    }
    ::chmod(lab.deploymentFile.c_str(), 0644);
    return lab;
}

// The shortest way to one program with a service: a lab without NAT, the service in the internet
// namespace on the primary STUN address, and the program on a host of the client's LAN. The
// caller's lab is filled in even when the result is null. HasFailure also sees failures from
// earlier in the same test. Failures inside addProgram do not make the result null, so the caller
// checks for them itself.
LabProgram* ProgramLabFixture::addLoneProgram(NatLab& lab, const std::string& label) {
    lab = buildNatLab(NatKind::None);
    startService(lab.internet, NatLabAddresses::kStunPrimary);
    if (HasFailure()) {
        ADD_FAILURE() << serviceLog();
        return nullptr;
    }
    return &addProgram(label, addClientLanHost(lab));
}

// Builds everything a program needs but does not start it, which leaves room for
// installForUpdates, giveMovableClock or startStandInLogind before the launch. The ASSERT macros
// in the methods called here leave only those methods, so a half-built program can be returned and
// the caller has to check HasFailure.
LabProgram& ProgramLabFixture::addProgram(const std::string& label, const std::string& networkNamespace,
                                          const std::string& initialSettings) {
    static std::atomic<int> counter{0};
    // Entered in the list before anything can fail, so that TearDown finds whatever was set up.
    LabProgram& program = programs_.emplace_back();
    program.label = label;
    program.networkNamespace = networkNamespace;
    program.directory = scratchDirectory() + "/" + label;
    fs::create_directories(program.directory);
    ::chmod(scratchDirectory().c_str(), 0755);
    ::chmod(program.directory.c_str(), 0755);

    EXPECT_TRUE(labGroup_.create());
    // Account names are shared by the whole machine, so the process id keeps test processes
    // running side by side apart and the counter keeps this process's programs apart. Process 4321
    // makes qmlab4321u0, then qmlab4321u1.
    const std::string userName = "qmlab" + std::to_string(::getpid()) + "u" + std::to_string(counter++);
    program.home = program.directory + "/home";
    // With -M useradd makes no home folder; it is made below and handed over by chown. Membership
    // of the lab's group is given here because the helper is started with that same group.
    const auto added =
        runHere({"useradd", "-M", "-d", program.home, "-G", labGroup_.name(), "-s", "/usr/sbin/nologin", userName});
    EXPECT_TRUE(added.succeeded()) << added.output;
    if (!added.succeeded()) return program;
    program.userName = userName;
    // getpwnam returns a record that the next lookup may overwrite, so the two ids are copied out
    // straight away.
    const passwd* account = ::getpwnam(userName.c_str());
    EXPECT_NE(account, nullptr);
    if (account == nullptr) return program;
    program.uid = account->pw_uid;
    program.gid = account->pw_gid;

    program.runtimeDirectory = program.home + "/run";
    // The folders and the settings file are written by the test's account, so all of this has to
    // come before the chown below; otherwise the program could not change its own settings.
    fs::create_directories(program.home + "/.config/Ombrel");
    fs::create_directories(program.runtimeDirectory);
    if (!initialSettings.empty()) std::ofstream(program.settingsFile()) << "[General]\n" << initialSettings << "\n";
    EXPECT_TRUE(runHere({"chown", "-R", userName + ":" + std::to_string(program.gid), program.home}).succeeded());
    ::chmod(program.runtimeDirectory.c_str(), 0700);
    program.browserDirectory = program.directory + "/browser";
    writeStandInBrowser(program.browserDirectory, kSignInBrowserLimit);

    // The helper, the display and the bus each return only once they are ready or their wait has
    // failed. The bus puts its socket in the runtime folder made above, which therefore has to
    // belong to the user already.
    installHelper(program);
    startDisplay(program);
    startSessionBus(program);
    return program;
}

// Lays the helper's socket, state and log out below the program's own folder, so that several
// helpers can run side by side. The folders on the way to the socket are open to everyone, because
// the program reaches it as an ordinary user.
void ProgramLabFixture::installHelper(LabProgram& program) {
    const std::string root = program.directory + "/helper";
    program.helper.stateDirectory = root + "/state";
    program.helper.socketPath = root + "/run/helper.sock";
    program.helper.logDirectory = root + "/log";
    program.helper.group = labGroup_.name();
    fs::create_directories(root + "/run");
    ::chmod(root.c_str(), 0755);
    ::chmod((root + "/run").c_str(), 0755);
    startHelper(program);
}

// Starts the helper under the test's account, not through asUser, in the program's network
// namespace. An answering socket, not the mere existence of its file, ends the wait: after
// restartHelper an old socket file may still lie there.
void ProgramLabFixture::startHelper(LabProgram& program) {
    const std::string output = program.directory + "/helper/helper.out";
    // The program finds its helper by QUILLMERE_HELPER_SOCKET alone and leaves the system's helper service be.
    program.helperPid =
        start(program.networkNamespace,
              {QUILLMERE_HELPER_BUILD_PATH, "--socket", program.helper.socketPath, "--log-dir",
               program.helper.logDirectory, "--state-dir", program.helper.stateDirectory, "--group", labGroup_.name()},
              output);
    ASSERT_TRUE(waitUntil([&] { return Os::ServiceControl::socketAnswers(program.helper.socketPath); }, kStartLimit))
        << readTextFile(output);
}

// SIGKILL gives the helper no chance to tidy up, so the new one starts on the state folder just as
// the old one left it, as after a crash. If the old process cannot be ended, the method stops here
// and no second helper is started on the same socket.
void ProgramLabFixture::restartHelper(LabProgram& program) {
    ::kill(program.helperPid, SIGKILL);
    ASSERT_TRUE(stop(program.helperPid)) << readTextFile(program.directory + "/helper/helper.out");
    startHelper(program);
}

// Unlike restartHelper this sends no SIGKILL of its own first, and it allows the helper the long
// start limit to end. The id becomes -1 once it is gone; startHelper can bring it back on the same
// paths.
void ProgramLabFixture::stopHelper(LabProgram& program) {
    ASSERT_TRUE(stop(program.helperPid, kStartLimit)) << readTextFile(program.directory + "/helper/helper.out");
    program.helperPid = -1;
}

// The first callback starts the server through the fixture, in the program's namespace, and the
// second tells startXvfb whether that process has ended. "-ac" turns access control off: the
// server runs under the test's account, and the program's user has no authority file for it.
void ProgramLabFixture::startDisplay(LabProgram& program) {
    const std::string output = program.directory + "/xvfb.out";
    program.display =
        startXvfb(
            {"-nolisten", "tcp", "-ac"},
            [&](const std::vector<std::string>& argv) { return start(program.networkNamespace, argv, output); },
            [&](pid_t pid) { return ended(pid); })
            .display;
    ASSERT_FALSE(program.display.empty()) << readTextFile(output);
}

// Every process of the user finds this bus through the address that asUser sets. It runs as that
// user, because its socket lies in the runtime folder that only the user may enter.
void ProgramLabFixture::startSessionBus(LabProgram& program) {
    // The user's session bus offers the accessibility bus alone: no keyring of the machine answers the program,
    // so it keeps its session in its own file on every machine.
    const std::string services = program.directory + "/bus-services";
    fs::create_directories(services);
    // This form of copy_file throws when the source is missing or the target exists. So the
    // machine has to have the accessibility bus installed, and the method runs once for each
    // program.
    fs::copy_file("/usr/share/dbus-1/services/org.a11y.Bus.service", services + "/org.a11y.Bus.service");
    const std::string configuration = program.directory + "/session-bus.conf";
    std::ofstream(configuration)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
        << program.runtimeDirectory << "/bus</listen>\n  <servicedir>" << services
        << "</servicedir>\n  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    ::chmod(services.c_str(), 0755);
    ::chmod(configuration.c_str(), 0644);
    // Copied to where the user can read it. useWindow and startWindowWatch run this copy, so no
    // window can be read or pressed before this point.
    fs::copy_file(QUILLMERE_ACCESSIBLE_PRESS_PATH, program.directory + "/accessible_press.py");
    ::chmod((program.directory + "/accessible_press.py").c_str(), 0755);
    start(program.networkNamespace,
          asUser(program, {"/usr/bin/dbus-daemon", "--nofork", "--config-file", configuration}),
          program.directory + "/session-bus.out");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(program.runtimeDirectory + "/bus"); }, kStartLimit))
        << readTextFile(program.directory + "/session-bus.out");
}

void ProgramLabFixture::startStandInLogind(LabProgram& program) {
    const std::string socket = program.directory + "/system-bus";
    const std::string configuration = program.directory + "/system-bus.conf";
    // The daemon runs under the test's account while the program connects as its own user, so the
    // policy has to admit every user.
    std::ofstream(configuration)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>custom</type>\n  <listen>unix:path="
        << socket
        << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow receive_sender=\"*\"/>\n"
           "    <allow own=\"*\"/>\n    <allow user=\"*\"/>\n  </policy>\n</busconfig>\n";
    start(program.networkNamespace,
          {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + configuration},
          program.directory + "/system-bus.out");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(socket); }, kStartLimit))
        << readTextFile(program.directory + "/system-bus.out");
    program.systemBus = "unix:path=" + socket;
    const std::string output = program.directory + "/logind.out";
    start(program.networkNamespace, {"/usr/bin/python3", QUILLMERE_FAKE_LOGIND_PATH, program.systemBus}, output);
    ASSERT_TRUE(waitUntil([&] { return readTextFile(output).find("ready") != std::string::npos; }, kStartLimit))
        << readTextFile(output);
}

std::string ProgramLabFixture::heldInhibitorLocks(const LabProgram& program) {
    const auto reply =
        run(program.networkNamespace,
            {"/usr/bin/dbus-send", "--bus=" + program.systemBus, "--print-reply", "--dest=org.freedesktop.login1",
             "/org/freedesktop/login1", "org.freedesktop.login1.Manager.HeldLocks"},
            std::chrono::seconds(30));
    std::string held;
    static const std::regex lock("string \"([^\"]*)\"");
    for (auto each = std::sregex_iterator(reply.output.begin(), reply.output.end(), lock);
         each != std::sregex_iterator(); ++each)
        held += (*each)[1].str() + "\n";
    return held;
}

// Runs as the user on the user's session bus. The script keeps writing to desktopOutput after its
// "ready" line, and clickTrayIcon and shownNotices read their ITEM and NOTICE lines from that
// file.
void ProgramLabFixture::startStandInDesktop(LabProgram& program) {
    const std::string script = program.directory + "/desktop_stand_in.py";
    fs::copy_file(QUILLMERE_DESKTOP_STAND_IN_PATH, script, fs::copy_options::overwrite_existing);
    ::chmod(script.c_str(), 0755);
    program.desktopOutput = program.directory + "/desktop.out";
    start(program.networkNamespace,
          asUser(program, {"/usr/bin/python3", script, "unix:path=" + program.runtimeDirectory + "/bus"}),
          program.desktopOutput);
    ASSERT_TRUE(waitUntil([&] { return readTextFile(program.desktopOutput).starts_with("ready"); }, kStartLimit))
        << readTextFile(program.desktopOutput);
}

// The last ITEM line wins, so that after a restart the click goes to the newest icon. "ITEM :1.7"
// makes ":1.7" the destination of the Activate call, whose two zeros are the click's position.
// False means that no icon has been reported or that the call failed.
bool ProgramLabFixture::clickTrayIcon(const LabProgram& program) {
    static const std::string marker = "ITEM ";
    std::string item;
    std::istringstream lines(readTextFile(program.desktopOutput));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(marker)) item = line.substr(marker.size());
    if (item.empty()) return false;
    const auto result = run(program.networkNamespace,
                            asUser(program, {"dbus-send", "--bus=unix:path=" + program.runtimeDirectory + "/bus",
                                             "--print-reply", "--dest=" + item, "/StatusNotifierItem",
                                             "org.kde.StatusNotifierItem.Activate", "int32:0", "int32:0"}),
                            std::chrono::seconds(30));
    return result.exitCode == 0;
}

std::vector<std::pair<std::string, std::string>> ProgramLabFixture::shownNotices(const LabProgram& program) const {
    static const std::string marker = "NOTICE ";
    std::vector<std::pair<std::string, std::string>> notices;
    std::istringstream lines(readTextFile(program.desktopOutput));
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(marker)) continue;
        const QJsonObject notice =
            QJsonDocument::fromJson(QByteArray::fromStdString(line.substr(marker.size()))).object();
        notices.emplace_back(notice.value("summary").toString().toStdString(),
                             notice.value("body").toString().toStdString());
    }
    return notices;
}

// Has to come before the launch: launchProgram preloads the clock library only if clockFile is
// set. The clock starts with no offset, and setClockAhead can then move it while the program runs.
void ProgramLabFixture::giveMovableClock(LabProgram& program) {
    program.clockFile = program.directory + "/clock";
    setClockAhead(program, std::chrono::seconds(0));
}

// The offset counts from the machine's clock and not from the last call: an hour is written as
// "+3600", and a second call with an hour leaves it at one hour. The plus sign is fixed, so ahead
// must not be negative. The program notices a change after about a second, the cache duration set
// in launchProgram.
void ProgramLabFixture::setClockAhead(const LabProgram& program, std::chrono::seconds ahead) {
    // Replaced whole, so that the program never reads a half-written offset.
    const std::string written = program.clockFile + ".new";
    std::ofstream(written) << "+" << ahead.count() << "\n";
    ::chmod(written.c_str(), 0644);
    fs::rename(written, program.clockFile);
}

// Wraps a command so that it runs as the program's user with a known environment. It reads the
// program's fields at the moment of the call, so a display, bus or deployment file set up later
// does not reach processes that are already running.
std::vector<std::string> ProgramLabFixture::asUser(const LabProgram& program,
                                                   const std::vector<std::string>& argv) const {
    std::vector<std::string> wrapped{
        "/usr/bin/env", "-i", "PATH=" + program.browserDirectory + ":/usr/bin:/bin", "HOME=" + program.home,
        "USER=" + program.userName, "LOGNAME=" + program.userName, "XDG_RUNTIME_DIR=" + program.runtimeDirectory,
        // Temporary files, a support package's staging among them, go to a folder of the user's own.
        "TMPDIR=" + program.runtimeDirectory, "DISPLAY=" + program.display, "QUILLMERE_DEBUG=1",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + program.runtimeDirectory + "/bus", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
        "QUILLMERE_DEPLOYMENT_FILE=" + (service_ ? service_->deploymentFile : "")};
    if (!program.systemBus.empty()) wrapped.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + program.systemBus);
    wrapped.push_back(std::string(HelperServiceLocations::kSocketPathVariable) + "=" + program.helper.socketPath);
    wrapped.push_back(std::string(HelperServiceLocations::kGroupVariable) + "=" + program.helper.group);
    // These come after the fixed variables, and env lets the later of two assignments win, so a
    // test can override any of the values above.
    wrapped.insert(wrapped.end(), program.environment.begin(), program.environment.end());
    // The change of user comes last, right before the command. "--init-groups" loads the account's
    // groups, the lab group among them, which a change of the two ids alone would not bring.
    wrapped.insert(wrapped.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(program.uid),
                                   "--regid=" + std::to_string(program.gid), "--init-groups", "--"});
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

// Lays the program out as an installation that can update itself: the binaries in current, the
// updater beside it as Update. The chown comes after the copies because the updater runs as the
// user and has to be able to replace them. Setting executable makes later launches use this copy
// instead of the built program.
void ProgramLabFixture::installForUpdates(LabProgram& program) {
    const std::string root = program.installRoot();
    fs::create_directories(root + "/current");
    fs::create_directories(root + "/packages");
    for (const char* file : {QUILLMERE_PROGRAM_PATH, QUILLMERE_HELPER_BUILD_PATH, QUILLMERE_WIREGUARD_GO_BUILD_PATH})
        fs::copy_file(file, root + "/current/" + fs::path(file).filename().string());
    fs::copy_file(QUILLMERE_UPDATER_BUILD_PATH, root + "/Update");
    EXPECT_TRUE(
        runHere({"chown", "-R", program.userName + ":" + std::to_string(program.gid), program.home}).succeeded());
    program.executable = root + "/current/Quillmere";
}

// Starts the program and returns at once; startProgram is the one that waits for it. The clock
// variables go in front of the command before asUser wraps it, so they take effect only after the
// change of user.
void ProgramLabFixture::launchProgram(LabProgram& program) {
    std::vector<std::string> command{program.executable.empty() ? QUILLMERE_PROGRAM_PATH : program.executable};
    if (!program.clockFile.empty()) {
        // Set as the user: the clock's shared state is then the user's own. Only the program itself reads the
        // moved clock; what it starts keeps the machine's.
        command.insert(command.begin(),
                       {"/usr/bin/env", "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                        "FAKETIME_TIMESTAMP_FILE=" + program.clockFile, "FAKETIME_CACHE_DURATION=1",
                        "FAKETIME_DONT_FAKE_MONOTONIC=1", "FAKETIME_ONLY_CMDS=Quillmere"});
    }
    program.programPid = start(program.networkNamespace, asUser(program, command), program.programOutput());
}

void ProgramLabFixture::startProgram(LabProgram& program) {
    // Counted before the launch, because a line written by the new start must not be taken for an
    // old one. With two earlier starts in the log, the wait ends at the third line.
    const size_t earlierStarts = timesInLog(program, "Helper initialization successful");
    launchProgram(program);
    // The log keeps the lines of earlier starts of the same program.
    ASSERT_TRUE(
        waitUntil([&] { return timesInLog(program, "Helper initialization successful") > earlierStarts; }, kStartLimit))
        << logs(program) << "=== state\n"
        << processState(program.programPid);
}

void ProgramLabFixture::stopProgram(LabProgram& program) {
    // It takes its tunnels down through the helper before it ends, which can take a while on a loaded machine.
    EXPECT_TRUE(stop(program.programPid, kStartLimit)) << logs(program);
    // Tells TearDown that there is nothing left to stop. After a failed stop it is set as well,
    // and the process is then ended along with everything else of the user.
    program.programPid = -1;
}

// Runs the program a second time as the same user, with one argument, and waits for that process
// to end. It is not recorded in programPid, so the first one stays the program that stopProgram
// and TearDown stop. It starts the built program even after installForUpdates, and without the
// movable clock.
int ProgramLabFixture::startAgainWith(const LabProgram& program, const std::string& argument) {
    const auto result =
        run(program.networkNamespace, asUser(program, {QUILLMERE_PROGRAM_PATH, argument}), std::chrono::seconds(30));
    return result.exitCode;
}

// The optional text is passed on only when it is given, so the script can tell a plain press from
// one that names something nearby. False covers every way the script can fail; lastPressOutput_
// then holds what it said.
bool ProgramLabFixture::pressButton(const LabProgram& program, const std::string& label, const std::string& near) {
    std::vector<std::string> arguments{"press", label};
    if (!near.empty()) arguments.push_back(near);
    return useWindow(program, arguments);
}

bool ProgramLabFixture::typeText(const LabProgram& program, const std::string& field, const std::string& text) {
    return useWindow(program, {"type", field, text});
}

bool ProgramLabFixture::chooseItem(const LabProgram& program, const std::string& item) {
    return useWindow(program, {"choose", item});
}

bool ProgramLabFixture::clickSwitch(const LabProgram& program, const std::string& name) {
    return useWindow(program, {"click-switch", name});
}

// Takes the first line that is exactly "on" or "off" and passes over anything else the script
// printed. Empty means that the position could not be read, which a caller must not take for
// "off".
std::string ProgramLabFixture::switchPosition(const LabProgram& program, const std::string& name) {
    if (!useWindow(program, {"read-switch", name})) return {};
    std::istringstream lines(lastPressOutput_);
    for (std::string line; std::getline(lines, line);) {
        if (line == "on" || line == "off") return line;
    }
    return {};
}

bool ProgramLabFixture::clickRowEnd(const LabProgram& program, int list, int row) {
    return useWindow(program, {"click-row-end", std::to_string(list), std::to_string(row)});
}

// Uses the first line that starts with "TABLE " and reads its rest as one JSON object. A failed
// script, a missing line and broken JSON all give an empty object.
QJsonObject ProgramLabFixture::readTable(const LabProgram& program, const std::string& name) {
    if (!useWindow(program, {"read-table", name})) return {};
    std::istringstream lines(lastPressOutput_);
    static const std::string marker = "TABLE ";
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(marker))
            return QJsonDocument::fromJson(QByteArray::fromStdString(line.substr(marker.size()))).object();
    }
    return {};
}

std::vector<std::pair<std::string, std::string>> ProgramLabFixture::listRows(const LabProgram& program, int list) {
    std::vector<std::pair<std::string, std::string>> rows;
    if (!useWindow(program, {"read-list", std::to_string(list)})) return rows;
    std::istringstream lines(lastPressOutput_);
    static const std::string marker = "ROW ";
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(marker)) continue;
        const std::size_t tab = line.find('\t');
        // "ROW Name\tDetail" gives Name and Detail. Without a tab the length worked out here is
        // far larger than the line, which substr cuts to the line's end, so "ROW Name" gives Name
        // and an empty second part.
        rows.emplace_back(line.substr(marker.size(), tab - marker.size()),
                          tab == std::string::npos ? std::string() : line.substr(tab + 1));
    }
    return rows;
}

// An empty result stands for a failed read; the script's message is still in lastPressOutput_
// until the next use of the window.
std::string ProgramLabFixture::windowText(const LabProgram& program, const std::string& containing) {
    return useWindow(program, {"read", containing}) ? lastPressOutput_ : std::string();
}

std::string ProgramLabFixture::shownValues(const LabProgram& program, const std::string& name) {
    return useWindow(program, {"read-value", name}) ? lastPressOutput_ : std::string();
}

// Reads the clipboard of the program's own display, since asUser sets DISPLAY. When xclip fails,
// its output is dropped, so an error message is not mistaken for copied text.
std::string ProgramLabFixture::clipboardText(const LabProgram& program) const {
    const auto read =
        run(program.networkNamespace, asUser(program, {"/usr/bin/xclip", "-o", "-selection", "clipboard"}),
            std::chrono::seconds(10));
    return read.succeeded() ? read.output : std::string();
}

std::vector<ShownExtents> ProgramLabFixture::shownExtents(const LabProgram& program, const std::string& name) {
    std::vector<ShownExtents> found;
    if (!useWindow(program, {"read-extents", name})) return found;
    std::istringstream lines(lastPressOutput_);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string marker;
        ShownExtents extents;
        // "EXTENTS 10 20 300 40 5 6" is a thing 300 by 40 at 10,20 on the screen and at 5,6 in the
        // window. Lines with another first word or with fewer than six numbers are left out.
        if (fields >> marker >> extents.screenX >> extents.screenY >> extents.width >> extents.height >>
                extents.windowX >> extents.windowY &&
            marker == "EXTENTS")
            found.push_back(extents);
    }
    return found;
}

// Asks the X server itself and not the accessibility tree that useWindow goes through. Nothing is
// returned when xwininfo fails or lists no window of that name.
std::optional<WindowPlace> ProgramLabFixture::windowOnDisplay(const LabProgram& program) const {
    const auto tree = run(program.networkNamespace, asUser(program, {"/usr/bin/xwininfo", "-root", "-tree"}),
                          std::chrono::seconds(10));
    if (!tree.succeeded()) return std::nullopt;
    // Qt keeps small helper windows of the same name beside the one the person sees: the largest is that one.
    static const std::regex window(
        "\"Quillmere\": \\(.*\\)\\s+([0-9]+)x([0-9]+)[+-]-?[0-9]+[+-]-?[0-9]+\\s+"
        "\\+(-?[0-9]+)\\+(-?[0-9]+)");
    std::optional<WindowPlace> largest;
    for (auto each = std::sregex_iterator(tree.output.begin(), tree.output.end(), window);
         each != std::sregex_iterator(); ++each) {
        // The expression catches the size first and the place on the screen second, hence the
        // order 3, 4, 1, 2. A line with 800x600+0+0 +100+50 gives the place 100,50 and the size
        // 800 by 600. A window beyond the left edge is listed like +-5+10, which is why a minus
        // may follow the plus.
        const WindowPlace place{std::stoi((*each)[3].str()), std::stoi((*each)[4].str()), std::stoi((*each)[1].str()),
                                std::stoi((*each)[2].str())};
        if (!largest || place.width * place.height > largest->width * largest->height) largest = place;
    }
    return largest;
}

// The single way into the window for every press, entry and read. Each call overwrites
// lastPressOutput_, so a result has to be taken from it before the next call. The exit status of
// the script decides between true and false.
bool ProgramLabFixture::useWindow(const LabProgram& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"/usr/bin/python3", program.directory + "/accessible_press.py", "Quillmere"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto used = run(program.networkNamespace, asUser(program, argv), std::chrono::seconds(30));
    lastPressOutput_ = used.output;
    return used.succeeded();
}

std::string ProgramLabFixture::watchWindowFor(const LabProgram& program, const std::string& containing) {
    return startWindowWatch(program, "watch", containing);
}

std::string ProgramLabFixture::watchWindowValues(const LabProgram& program, const std::string& name) {
    return startWindowWatch(program, "watch-value", name);
}

std::string ProgramLabFixture::followWindow(const LabProgram& program) {
    return startWindowWatch(program, "follow", {});
}

// Leaves the script running in the background and returns the path of the file it writes to, which
// the test reads later. The running number gives each watch its own file. Waiting for "watching"
// makes sure that a change the test causes after this call is not missed. The path is returned
// even when that wait fails.
std::string ProgramLabFixture::startWindowWatch(const LabProgram& program, const std::string& command,
                                                const std::string& argument) {
    const std::string output = program.directory + "/window-watch-" + std::to_string(++windowWatches_) + ".out";
    start(program.networkNamespace,
          asUser(program,
                 {"/usr/bin/python3", program.directory + "/accessible_press.py", "Quillmere", command, argument}),
          output);
    EXPECT_TRUE(waitUntil([&] { return readTextFile(output).starts_with("watching"); }, kStartLimit))
        << readTextFile(output);
    return output;
}

// Signs in as a person would, from the button to the link that the browser hands back. It returns
// true once the program has stored a token from which a user can be read.
bool ProgramLabFixture::signIn(LabProgram& program, const std::string& email) {
    const std::string person = program.home + "/browser-person";
    const std::string link = program.home + "/browser-link";
    std::ofstream(person) << email << "\n" << kPersonPassword << "\n";
    ::chmod(person.c_str(), 0644);
    // A link left from an earlier sign-in would end the wait below before the browser has done
    // anything.
    fs::remove(link);
    const bool pressed = pressSignInPastTheWelcome(program);
    EXPECT_TRUE(pressed) << "no sign-in button\n" << lastPressOutput_ << logs(program);
    // Waits half a minute longer than the browser's own limit, so that a browser that hangs is
    // ended first and its status stands in browser.out for the message below.
    const bool handed = pressed && waitUntil([&] { return !readTextFile(link).empty(); },
                                             kSignInBrowserLimit + std::chrono::seconds(30));
    // Removed whether or not the sign-in worked, so that pages opened later are noted but not
    // filled in.
    fs::remove(person);
    EXPECT_TRUE(handed) << "the browser handed no link to the program\n"
                        << readTextFile(program.browserLog()) << readTextFile(program.home + "/browser.out")
                        << serviceLog();
    if (!handed) return false;
    lastSignInLink_ = lastLine(readTextFile(link));
    // The link has reached the program by now, but it still has to exchange it for tokens and save
    // them.
    const bool stored = waitUntil([&] { return !signedInUserId(program).empty(); }, kStartLimit);
    EXPECT_TRUE(stored) << logs(program);
    return stored;
}

// A newcomer is greeted first and passes the welcome; the window may still be starting when the first press
// arrives: pressed again until one is taken. The carousel that "Get Started" opens may show before its Skip can be
// pressed, so Skip is tried on every turn. One press opens one browser.
bool ProgramLabFixture::pressSignInPastTheWelcome(const LabProgram& program) {
    return waitUntil(
        [&] {
            if (pressButton(program, "Create Account or Sign In")) return true;
            // On a new profile the first turn finds neither the sign-in button nor Skip, presses
            // Get Started and tries Skip at once. A later turn presses Skip if it was not ready
            // then. Returning false even after a successful press makes the next turn look for the
            // sign-in button again.
            if (!pressButton(program, "Skip") && pressButton(program, "Get Started")) pressButton(program, "Skip");
            return false;
        },
        kStartLimit);
}

bool ProgramLabFixture::chooseMode(const LabProgram& program, const std::string& mode) {
    // Only "server" picks the server; any other text picks the client.
    const std::string button = mode == "server" ? "Setup as Server" : "Setup as Client";
    // The mode screen follows the sign-in link; it may not be on screen yet.
    const bool pressed = waitUntil([&] { return pressButton(program, button); }, kStartLimit);
    EXPECT_TRUE(pressed) << "no " << button << " button\n" << lastPressOutput_ << logs(program);
    return pressed;
}

// Calls the service's control interface, so startService has to have run. curl runs in the
// service's namespace because the address is that namespace's loopback. A body makes it a POST, an
// empty one a GET. curl gives up after 20 seconds, before run's 30 are over. No answer, or one
// that is no JSON object, gives an empty object.
QJsonObject ProgramLabFixture::control(const std::string& path, const QJsonObject& body) const {
    std::vector<std::string> argv{
        "/usr/bin/curl",
        "-s",
        "--max-time",
        "20",
        "-H",
        "Authorization: Bearer " + readTextFile(service_->directory + "/state/control-token")};
    if (!body.isEmpty()) {
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data",
                                 QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString()});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(LabService::kControlPort) + path);
    const auto result = run(service_->networkNamespace, argv, std::chrono::seconds(30));
    return QJsonDocument::fromJson(QByteArray::fromStdString(result.output)).object();
}

QJsonObject ProgramLabFixture::deviceState(const std::string& deviceId) const {
    const QJsonObject state = control("/control/device?device_id=" + deviceId);
    // A reply without device_id, such as an error, becomes an empty object, so callers need only
    // one check for a device the service does not know.
    return state.contains("device_id") ? state : QJsonObject();
}

// Reads the user from the token the program has saved, not from its window. A missing file, broken
// JSON or a token without a subject all give an empty string, so signIn can poll it while the file
// is still being written.
std::string ProgramLabFixture::signedInUserId(const LabProgram& program) const {
    const QJsonObject tokens = QJsonDocument::fromJson(QByteArray::fromStdString(readTextFile(program.dataDirectory() +
                                                                                              "/session/tokens.json")))
                                   .object();
    return subjectOf(tokens.value("token").toString().toStdString());
}

std::string ProgramLabFixture::deviceId(const LabProgram& program) const {
    const std::string user = signedInUserId(program);
    // The id is kept in a folder for each user, so without a user there is no path to read.
    if (user.empty()) return {};
    return lastLine(readTextFile(program.dataDirectory() + "/users/" + user + "/device_uuid.txt"));
}

std::string ProgramLabFixture::programLog(const LabProgram& program) const {
    return readTextTree(program.dataDirectory() + "/logs");
}

// Reads the whole log again on every call and counts across all its files and earlier starts. To
// wait for something new, take the count beforehand and compare, as startProgram does.
std::size_t ProgramLabFixture::timesInLog(const LabProgram& program, const std::string& text) const {
    return countOf(programLog(program), text);
}

// Gathers everything known about one program for a failure message. Parts that do not exist yet do
// not get in the way, so it can be used at any stage.
std::string ProgramLabFixture::logs(const LabProgram& program) const {
    return "=== " + program.label + ": program log\n" + programLog(program) + "=== output\n" +
           readTextFile(program.programOutput()) + "=== helper log\n" + readTextTree(program.helper.logDirectory);
}

std::string ProgramLabFixture::serviceLog() const { return service_ ? readTextFile(service_->log) : std::string(); }

}  // namespace QuillmereTest
