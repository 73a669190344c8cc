// Quillmere as an ordinary member of the helper's group, on a virtual display, against a real helper
// installed in a temporary root and running in a network namespace.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "IsolatedAppEnvironment.h"
#include "NetworkNamespaceFixture.h"
#include "Os/CommandRunner.h"
#include "Os/ServiceControl.h"
#include "Platform/HelperServiceLocations.h"
#include "Platform/HelperServiceUnit.h"
#include "Platform/WindowsServiceManager.h"
#include "support/HelperServiceVariables.h"
#include "support/OwnHelperGroup.h"
#include "support/TestAccountRemoval.h"
#include "support/XvfbServer.h"

namespace fs = std::filesystem;
using QuillmereTest::waitUntil;

namespace {

// Goes into the token's "sub" and into the path storedServerTunnel searches, so the two agree only
// through this constant.
constexpr const char* kUserId = "e2e-user";
// Written to the settings file before the first start and expected back as the last field of the
// created tunnel.
constexpr int kListenPort = 43917;
constexpr auto kStartLimit = std::chrono::seconds(30);

// A file that cannot be opened reads as an empty string, so this can be used in failure messages.
std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// With the error code, a missing directory is an empty range and gives an empty string. Files come
// in no fixed order, so callers may only count or search words in the result.
std::string readTree(const fs::path& directory) {
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(directory, error)) {
        if (entry.is_regular_file()) text += readFile(entry.path());
    }
    return text;
}

Os::CommandResult runCommand(const std::vector<std::string>& argv) { return Os::CommandRunner::run(argv); }

// A JWT-shaped access token for the user, valid for an hour; the program reads "sub" and "exp".
std::string accessTokenFor(const std::string& userId) {
    const auto part = [](const std::string& json) {
        return QByteArray::fromStdString(json)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
            .toStdString();
    };
    // The user id goes into the JSON unescaped, so it must hold no quotes or backslashes. "exp" is
    // in seconds since the epoch, and the third part is a plain word.
    return part(R"({"alg":"none"})") + "." +
           part(R"({"sub":")" + userId + R"(","exp":)" + std::to_string(::time(nullptr) + 3600) + "}") + ".signature";
}

// The home directory outlives a single start of the program, which lets one test quit it and start
// it again on the same settings, stored tunnels and logs.
class QuillmereEndToEndTest : public QuillmereTest::NetworkNamespaceFixture {
protected:
    void SetUp() override {
        NetworkNamespaceFixture::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked for here.
        if (IsSkipped() || HasFatalFailure()) return;
        root = scratchDirectory() + "/root";
        fs::create_directories(root);
        ::chmod(scratchDirectory().c_str(), 0755);
        ::chmod(root.c_str(), 0755);
        // The group comes first, because useradd can only add the user to a group that exists.
        ASSERT_TRUE(group.create());
        userName = "qmtest" + std::to_string(::getpid());
        home = root + "/home";
        ASSERT_TRUE(runCommand({"useradd", "-M", "-d", home, "-G", group.name(), "-s", "/usr/sbin/nologin", userName})
                        .succeeded());
        // Set only once useradd has succeeded, so TearDown never removes an account this test did
        // not make.
        userCreated = true;
        // getpwnam returns storage that later lookups may overwrite, so the ids are copied out at
        // once.
        const passwd* account = ::getpwnam(userName.c_str());
        ASSERT_NE(account, nullptr);
        uid = account->pw_uid;
        gid = account->pw_gid;
        runtimeDirectory = home + "/run";
        fs::create_directories(home + "/.config/Ombrel");
        fs::create_directories(runtimeDirectory);
        // The stream is a temporary that closes at the end of the statement, so the settings are
        // on disk before the ownership changes below.
        std::ofstream(home + "/.config/Ombrel/Quillmere.conf")
            << "[General]\ndeviceMode=server\nauthToken=" << accessTokenFor(kUserId) << "\npreventSleep=false\n"
            << "appFirstRun=false\n\n[WireGuard]\nListenPort=" << kListenPort << "\n";
        // Comes after the last file is written into the home, since what root creates later would
        // not belong to the user.
        ASSERT_TRUE(runCommand({"chown", "-R", userName + ":" + std::to_string(gid), home}).succeeded());
        ::chmod(runtimeDirectory.c_str(), 0700);

        // Each location lies under the temporary root, which keeps the install out of the
        // machine's own directories.
        locations.installDirectory = root + "/opt";
        locations.systemdUnitDirectory = root + "/systemd";
        locations.stateDirectory = root + "/state";
        locations.socketPath = root + "/run/helper.sock";
        locations.logDirectory = root + "/log";
        locations.polkitActionDirectory = root + "/polkit-actions";
        locations.polkitRulesDirectory = root + "/polkit-rules";
        locations.group = group.name();
        fs::create_directories(root + "/run");
        ::chmod((root + "/run").c_str(), 0755);
        // Must come before InstallService, which is handed only the helper's path and none of
        // these locations.
        setLocations();
        host = addNamespace();
        // The helper runs in the namespace before the install, which then finds the service running and
        // starts no second copy outside it.
        helperProcess =
            start(host,
                  {QUILLMERE_HELPER_BUILD_PATH, "--socket", locations.socketPath, "--log-dir", locations.logDirectory,
                   "--state-dir", locations.stateDirectory, "--group", group.name()},
                  root + "/helper.out");
        ASSERT_TRUE(waitUntil([&] { return Os::ServiceControl::socketAnswers(locations.socketPath); }, kStartLimit))
            << readFile(root + "/helper.out");
        ASSERT_TRUE(WindowsServiceManager::InstallService(QUILLMERE_HELPER_BUILD_PATH));
        ::chmod(locations.stateDirectory.c_str(), 0755);
        ::chmod((locations.stateDirectory + "/" + HelperServiceLocations::kStateFileName).c_str(), 0644);

        // Started through the fixture, the display server runs in the same namespace as the helper
        // and the program.
        display = QuillmereTest::startXvfb(
                      {"-nolisten", "tcp", "-ac"},
                      [&](const std::vector<std::string>& argv) { return start(host, argv, root + "/xvfb.out"); },
                      [&](pid_t pid) { return ended(pid); })
                      .display;
        ASSERT_FALSE(display.empty()) << readFile(root + "/xvfb.out");
    }

    // The base teardown comes before the account is removed, because the program it started runs
    // under that account.
    void TearDown() override {
        NetworkNamespaceFixture::TearDown();
        if (userCreated) QuillmereTest::removeTestUser(userName);
    }

    void setLocations() { QuillmereTest::pointHelperServiceAt(environment, locations); }

    pid_t startProgram() {
        std::vector<std::string> argv{"/usr/bin/env",       "-i",
                                      "PATH=/usr/bin:/bin", "HOME=" + home,
                                      "USER=" + userName,   "XDG_RUNTIME_DIR=" + runtimeDirectory,
                                      "DISPLAY=" + display, "QUILLMERE_DEBUG=1"};
        // env takes assignments only ahead of the command, so these go in before setpriv.
        for (const auto& [name, value] : QuillmereTest::helperServiceVariables(locations)) {
            argv.push_back(std::string(name) + "=" + value);
        }
        // env starts with the test's privileges and setpriv then drops them. --init-groups loads
        // the user's groups from the group database, which is what makes the program a member of
        // the helper's group.
        argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                 "--init-groups", "--", QUILLMERE_PROGRAM_PATH});
        return start(host, argv, root + "/program.out");
    }

    // "interface public-key listen-port" of every WireGuard interface in the namespace.
    std::vector<std::string> wireGuardInterfaces() const {
        std::vector<std::string> interfaces;
        std::istringstream names(run(host, {"wg", "show", "interfaces"}).output);
        std::string name;
        while (names >> name) {
            const auto value = [&](const char* field) {
                std::string text = run(host, {"wg", "show", name, field}).output;
                while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
                return text;
            };
            // Gives a line such as "utun0 KEY 43917". keyAndPort relies on the name being first.
            interfaces.push_back(name + " " + value("public-key") + " " + value("listen-port"));
        }
        return interfaces;
    }

    // Asks ip rather than wg, so a link left behind without a WireGuard setup is found as well.
    bool hasTunnelLinks() const {
        return run(host, {"ip", "-o", "link", "show"}).output.find("utun") != std::string::npos;
    }

    // The stored server tunnel: "public-key listen-port" from its .conf file.
    std::string storedServerTunnel() const {
        const fs::path servers = home + "/.local/share/Ombrel/Quillmere/users/" + kUserId;
        std::error_code error;
        // The first file with both a key and a port wins; with no such file the result is empty.
        // "server" may stand anywhere in the path, not only in the file's own folder.
        for (const auto& entry : fs::recursive_directory_iterator(servers, error)) {
            if (entry.path().filename() != "config.conf" || entry.path().string().find("server") == std::string::npos) {
                continue;
            }
            // The matches below point into this string, so it must outlive them.
            const std::string text = readFile(entry.path());
            std::smatch key;
            std::smatch port;
            if (std::regex_search(text, key, std::regex("PrivateKey\\s*=\\s*(\\S+)")) &&
                std::regex_search(text, port, std::regex("ListenPort\\s*=\\s*(\\d+)"))) {
                // wg shows the key clamped; the public key names the identity either way.
                Os::CommandOptions options;
                // wg pubkey reads the private key from its standard input.
                options.input = key[1].str() + "\n";
                std::string publicKey = Os::CommandRunner::run({"wg", "pubkey"}, options).output;
                while (!publicKey.empty() && publicKey.back() == '\n') publicKey.pop_back();
                return publicKey + " " + port[1].str();
            }
        }
        return {};
    }

    std::string programLog() const { return readTree(home + "/.local/share/Ombrel/Quillmere/logs"); }

    // One run: start, wait until the server tunnel is up, quit; the tunnel it showed.
    std::string runOnce() {
        // The logs keep the lines of earlier runs, so a run is recognised by the count rising. If
        // the first run logged one success, the second begins at 1 and waits for 2.
        const std::size_t startsBefore = countOf(programLog(), "Helper initialization successful");
        const pid_t program = startProgram();
        // A function that returns a value cannot use ASSERT, so a failed wait is recorded and the
        // program is still stopped below.
        EXPECT_TRUE(waitUntil([&] { return countOf(programLog(), "Helper initialization successful") > startsBefore; },
                              kStartLimit))
            << programLog() << readTree(locations.logDirectory);
        // Taken while the program runs, as the checks below expect no interface once it has quit.
        const std::vector<std::string> interfaces = wireGuardInterfaces();
        // Resets may already be logged by now, so only a higher count afterwards shows that
        // quitting caused one.
        const std::size_t resetsBeforeQuit = countOf(readTree(locations.logDirectory), "RESET_HELPER");
        EXPECT_TRUE(stop(program, std::chrono::seconds(15)));
        EXPECT_FALSE(hasTunnelLinks()) << run(host, {"ip", "-o", "link", "show"}).output;
        EXPECT_TRUE(wireGuardInterfaces().empty());
        EXPECT_GT(countOf(readTree(locations.logDirectory), "RESET_HELPER"), resetsBeforeQuit);
        EXPECT_EQ(countOf(programLog(), "MainApp: Helper reset completed during shutdown"), startsBefore + 1);
        // No interface, or more than one, gives an empty string, which the test treats as a
        // failure.
        return interfaces.size() == 1 ? interfaces.front() : std::string();
    }

    // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    static std::size_t countOf(const std::string& text, const std::string& word) {
        std::size_t count = 0;
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
        return count;
    }

    // Removed after the user, its member.
    QuillmereTest::OwnHelperGroup group;
    IsolatedAppEnvironment environment;
    HelperServiceLocations locations;
    std::string root;
    std::string home;
    std::string runtimeDirectory;
    std::string userName;
    uid_t uid = 0;
    gid_t gid = 0;
    bool userCreated = false;
    std::string host;
    std::string display;
    pid_t helperProcess = -1;
};

// "utun0 KEY 43917" becomes "KEY 43917", the form storedServerTunnel returns. Text without a space
// comes back whole.
std::string keyAndPort(const std::string& interfaceLine) { return interfaceLine.substr(interfaceLine.find(' ') + 1); }

TEST_F(QuillmereEndToEndTest, ServerModeCreatesThenRestoresTheStoredTunnelAndQuittingLeavesNothing) {
    const std::string created = runOnce();
    ASSERT_FALSE(created.empty());
    const std::string stored = storedServerTunnel();
    ASSERT_FALSE(stored.empty()) << "no stored server tunnel";
    // Dropping the key as well leaves the port alone, "43917", which shows that the new tunnel
    // took it from the settings.
    EXPECT_EQ(keyAndPort(created).substr(keyAndPort(created).find(' ') + 1), std::to_string(kListenPort));

    const std::string restored = runOnce();
    ASSERT_FALSE(restored.empty());
    // The interface name is left out of the comparison, so the restored tunnel may come up under
    // another name.
    EXPECT_EQ(keyAndPort(restored), stored);
    // Read again from disk, so a new identity that was stored but not brought up would also be
    // noticed.
    EXPECT_EQ(storedServerTunnel(), stored) << "the restart made a new server identity";
    // The program made quillmere:// links its own for the user it runs as.
    EXPECT_TRUE(fs::exists(home + "/.local/share/applications/quillmere.desktop"));
}

}  // namespace
