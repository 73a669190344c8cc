// A newcomer on a desktop as README has them start: the program installed and started in the user's session by
// the run scripts, its sign-in through the user's own chromium (not headless) with the lab CA in the user's NSS
// database, the quillmere://auth link handed back through the real xdg-open and the program's desktop entry, and
// what reaches the terminal meanwhile; then a desktop without a tray, a tray host that comes later, and a support
// package with the system's diagnostics.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "NatLab.h"
#include "ProgramLabFixture.h"

namespace {

using QuillmereTest::NatKind;
using QuillmereTest::NatLabAddresses;
using QuillmereTest::readTextFile;
using QuillmereTest::waitUntil;

class DesktopSessionEndToEndTest : public QuillmereTest::ProgramLabFixture {
protected:
    void SetUp() override {
        ProgramLabFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lab = buildNatLab(NatKind::None);
        startService(lab.internet, NatLabAddresses::kStunPrimary);
        ASSERT_FALSE(HasFailure()) << serviceLog();
        program = &addProgram("newcomer", addClientLanHost(lab));
        ASSERT_NO_FATAL_FAILURE(giveDesktopSession(*program));
        started = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(startInSession(*program));
    }

    // The text of a file in the newest report the service stored.
    // A file of the newest stored report's package; empty while none reads whole.
    std::string fileOfStoredReport(const std::string& name) {
        std::filesystem::path newest;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(service().directory + "/state/reports", error)) {
            if (!entry.is_regular_file()) continue;
            if (newest.empty() || entry.last_write_time() > std::filesystem::last_write_time(newest))
                newest = entry.path();
        }
        if (newest.empty()) return {};
        const auto unzipped = Os::CommandRunner::run({"/usr/bin/unzip", "-p", newest.string(), "*" + name});
        return unzipped.succeeded() ? unzipped.output : std::string();
    }

    // The service writes a report under a temporary name and renames it once whole.
    bool reportStored() { return !fileOfStoredReport("firewall.txt").empty(); }

    NatLab lab;
    QuillmereTest::LabProgram* program = nullptr;
    std::chrono::steady_clock::time_point started;
};

TEST_F(DesktopSessionEndToEndTest, ANewcomerSignsInThroughTheDesktopAndTheProgramKnowsTheMachineItRunsOn) {
    // The browser shows the form itself, not a certificate warning; its link reaches the running program, and the
    // tab says what is still to do: open Quillmere.
    ASSERT_TRUE(signInThroughDesktop(*program, "desktop.newcomer@lab.test")) << logs(*program);
    EXPECT_EQ(lastBrowserPage(), "Open Quillmere to finish signing in");

    // The terminal, as README says: the program's warnings and errors in its log's form (and Qt's own messages),
    // nothing of what it logs below that and nothing of the browser it opened (chromium's lines begin
    // "[process:thread:date/time.").
    const std::string terminal = readTextFile(program->programOutput());
    std::istringstream lines(terminal);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(std::regex_search(line, std::regex(R"(^\[[^\]]+\] \[(DEBUG|INFO)\] )"))) << line;
        EXPECT_FALSE(std::regex_search(line, std::regex(R"(^\[\d+:\d+:\d{4}/\d{6}\.\d+:)"))) << line;
    }

    // A desktop without a tray for a minute: the program looks for one again each second, and warns each time.
    std::this_thread::sleep_until(started + std::chrono::seconds(60));
    EXPECT_GE(timesInLog(*program,
                         "[WARNING] [MainThread] SystemTrayManager::createTrayIcon: System tray not "
                         "available yet, will retry in 1 second"),
              2u)
        << programLog(*program);
    start(program->networkNamespace,
          {"/usr/bin/env", "DISPLAY=" + program->display, "/usr/bin/trayer", "--edge", "bottom", "--align", "right",
           "--widthtype", "pixel", "--width", "160", "--height", "32", "--SetDockType", "true"},
          program->directory + "/trayer.out");
    EXPECT_TRUE(
        waitUntil([&] { return timesInLog(*program, "System tray is available, proceeding with icon creation") == 1; },
                  kStartLimit))
        << programLog(*program) << readTextFile(program->directory + "/trayer.out");

    // A support package holds the firewall and forwarding diagnostics of the system's own tools.
    ASSERT_TRUE(chooseMode(*program, "client"));
    ASSERT_TRUE(waitUntil([&] { return pressButton(*program, "Settings"); }, kStartLimit)) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return pressButton(*program, "Report an Issue"); }, kStartLimit))
        << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return typeText(*program, "What happened?", "Lab support package"); }, kStartLimit))
        << lastWindowUseOutput();
    ASSERT_TRUE(pressButton(*program, "Send Report")) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return reportStored(); }, kStartLimit)) << logs(*program) << serviceLog();
    const std::string firewall = fileOfStoredReport("firewall.txt");
    const std::string network = fileOfStoredReport("network.txt");
    EXPECT_NE(firewall.find("nft list ruleset"), std::string::npos) << firewall;
    EXPECT_EQ(firewall.find("No such file or directory"), std::string::npos) << firewall;
    EXPECT_NE(network.find("net.ipv4.ip_local_port_range = "), std::string::npos) << network;
    EXPECT_EQ(network.find("No such file or directory"), std::string::npos) << network;
}

}  // namespace
