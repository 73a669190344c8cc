#pragma once

#include <sys/types.h>

#include <QJsonObject>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NatLabFixture.h"
#include "NetworkNamespaceFixture.h"
#include "OwnHelperGroup.h"
#include "Platform/HelperServiceLocations.h"
#include "ReadFile.h"

namespace QuillmereTest {

// The web service of a program lab, running in a namespace of the lab.
struct LabService {
    std::string networkNamespace;
    std::string address;
    std::string directory;
    std::string caPath;
    std::string deploymentFile;
    std::string log;
    // The service's analytics database; there only when the service takes analytics events.
    std::string analyticsDatabase() const { return directory + "/state/analytics.sqlite"; }
    // The folder the service serves as /updates/, the deployment's update feed.
    std::string updateFolder() const { return directory + "/state/updates"; }
    static constexpr int kHttpsPort = 8443;
    static constexpr int kControlPort = 8081;  // loopback of the service's namespace only
    std::string baseUrl() const { return "https://" + address + ":" + std::to_string(kHttpsPort); }
};

// One Quillmere program of the lab: a throw-away Linux user in the lab's own helper group with its own home and
// settings, a virtual display, and its own QuillmereHelper, all in one namespace.
struct LabProgram {
    std::string label;
    std::string networkNamespace;
    std::string directory;
    std::string userName;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::string runtimeDirectory;
    std::string browserDirectory;  // holds the stand-in browser the program opens
    std::string display;
    std::string systemBus;         // the program's system bus when the lab gives it one of its own, else empty
    std::string desktopOutput;     // what the program's stand-in desktop printed, when it has one
    std::string clockFile;         // how far the program's clock runs ahead of the machine's, when it can be moved
    std::string installedProgram;  // the program as the desktop user's own install holds it, when it has one
    HelperServiceLocations helper;
    // Variables of the program's own environment, "NAME=value" each, set after the lab's and so winning over them.
    std::vector<std::string> environment;
    pid_t helperPid = -1;
    pid_t programPid = -1;
    // The program the lab starts: the build's, or the one installed for updates.
    std::string executable;

    std::string dataDirectory() const { return home + "/.local/share/Ombrel/Quillmere"; }
    std::string settingsFile() const { return home + "/.config/Ombrel/Quillmere.conf"; }
    // Every address the program asked the browser to open, one a line.
    std::string browserLog() const { return home + "/browser-urls"; }
    std::string programOutput() const { return directory + "/program.out"; }
    // The per-user install the program updates itself in.
    std::string installRoot() const { return dataDirectory(); }
};

// Where an element is, as a screen reader learns it: its top left corner on the screen and within its window.
struct ShownExtents {
    int screenX = 0;
    int screenY = 0;
    int width = 0;
    int height = 0;
    int windowX = 0;
    int windowY = 0;
};

// A window's place on its display, as the X server holds it.
struct WindowPlace {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A program lab: the real web service (TLS with a lab CA) in one namespace and any number of real Quillmere
// programs with real helpers, each in a namespace of its own, all driven as users drive them. Built on the
// NAT lab, so programs can sit on its LANs behind its routers. Everything (processes, namespaces, users,
// files) is removed in TearDown, whatever the outcome.
class ProgramLabFixture : public NatLabFixture<NetworkNamespaceFixture> {
protected:
    // A start, a sign-in through the browser or a change in the window takes seconds; on a two-core machine
    // running other end-to-end cases beside it, over a minute has been seen.
    static constexpr auto kStartLimit = std::chrono::seconds(180);
    // The stand-in browser's whole sign-in (chromium's start, the form's loads, the link handed over); signIn
    // waits a little longer, so that a browser its limit ended is reported as such.
    static constexpr auto kSignInBrowserLimit = std::chrono::seconds(240);
    // The password of every person the lab signs in.
    static constexpr const char* kPersonPassword = "lab person's password";

    void TearDown() override;

    // Starts the service in the namespace on the address (which the namespace must have) and writes the
    // deployment file every program of the lab reads. With an analytics project token, the service takes
    // analytics events for it and the programs send theirs there.
    const LabService& startService(const std::string& networkNamespace, const std::string& address,
                                   const std::string& analyticsToken = {});
    // Makes the program's user, home, display and helper in the namespace. initialSettings, when given, are
    // lines of the [General] group of the program's settings file; without them the program starts as on a
    // fresh account.
    LabProgram& addProgram(const std::string& label, const std::string& networkNamespace,
                           const std::string& initialSettings = {});
    // One program on a client LAN with the service on the lab's internet: where the tests of a single program
    // start. nullptr (and a failure) when the service did not start.
    LabProgram* addLoneProgram(NatLab& lab, const std::string& label);
    // Kills the program's helper as a crash does (its WireGuard processes end with it) and starts it again on the
    // same socket, state and logs.
    void restartHelper(LabProgram& program);
    // Ends the program's helper; startHelper brings it back on the same socket, state and logs.
    void stopHelper(LabProgram& program);
    void startHelper(LabProgram& program);
    // Gives the program a system bus of its own on which a stand-in for logind answers; call before startProgram.
    void startStandInLogind(LabProgram& program);
    // The inhibitor locks the program holds at the stand-in ("what mode" each), one a line.
    std::string heldInhibitorLocks(const LabProgram& program);
    // Gives the program a desktop on its session bus; call before startProgram. Its tray host takes the
    // program's tray icon and its notification service records the notices it is asked to show.
    void startStandInDesktop(LabProgram& program);
    // Clicks the program's tray icon in its stand-in desktop's tray, as a person does to open the window; true
    // when the icon took the click.
    bool clickTrayIcon(const LabProgram& program);
    // The notices the program's desktop was asked to show, in order: each one's summary and body.
    std::vector<std::pair<std::string, std::string>> shownNotices(const LabProgram& program) const;
    // Runs the program, from its next start, on a clock of its own (libfaketime) that setClockAhead moves ahead of
    // the machine's; its timers keep the machine's pace.
    void giveMovableClock(LabProgram& program);
    // The program's clock follows within about a second.
    void setClockAhead(const LabProgram& program, std::chrono::seconds ahead);
    // Installs the build for the program's user as scripts/run.sh does (current/ and the updater beside it, the
    // user's own); the program starts from there from now on.
    void installForUpdates(LabProgram& program);
    // Starts the program and waits until its helper initialisation succeeded.
    void startProgram(LabProgram& program);
    // Starts the program without waiting for anything.
    void launchProgram(LabProgram& program);
    // Ends the program as the desktop's session end does; its helper and its files stay.
    void stopProgram(LabProgram& program);
    // A second start of the program with the arguments, as the desktop makes for a quillmere:// link; its
    // exit code.
    int startAgainWith(const LabProgram& program, const std::string& argument);
    // Signs the program in as the user of the e-mail address the way a person does: passes the welcome and
    // presses "Create Account or Sign In" in its window; the browser that opens (chromium) completes the service's
    // form and hands the quillmere://auth link to the program through a second start. True when the program stored
    // the session.
    bool signIn(LabProgram& program, const std::string& email);
    // After signing in, chooses the mode ("server" or "client") on the mode screen as the person does.
    bool chooseMode(const LabProgram& program, const std::string& mode);
    // The quillmere://auth link the last sign-in handed to its program.
    const std::string& lastSignInLink() const { return lastSignInLink_; }

    // Presses the program's showing button with the label, as assistive technology does (AT-SPI); with near,
    // the one closest to an element whose name contains that text (a list row's label). True when pressed.
    bool pressButton(const LabProgram& program, const std::string& label, const std::string& near = {});
    // Passes a newcomer's welcome and presses "Create Account or Sign In"; false when it never could.
    bool pressSignInPastTheWelcome(const LabProgram& program);
    // Replaces the text of the program's showing editable field with the accessible name, as a person types it.
    bool typeText(const LabProgram& program, const std::string& field, const std::string& text);
    // Clicks the program's showing combo box that offers the item, then the item in its list.
    bool chooseItem(const LabProgram& program, const std::string& item);
    // Clicks the program's showing switch with the accessible name with the mouse, as a person does.
    bool clickSwitch(const LabProgram& program, const std::string& name);
    // The position of the program's showing switch with the accessible name: "on" or "off"; "" when none shows.
    std::string switchPosition(const LabProgram& program, const std::string& name);
    // Clicks the right end of a row of the list-th showing list of the program's window (in the order of its
    // accessibility tree), where the row's own button sits: widgets in list rows are not offered to assistive
    // technology, so only their place is known.
    bool clickRowEnd(const LabProgram& program, int list, int row);
    // The program's showing table with the accessible name as a screen reader reads it: "columns" (the column
    // titles) and "rows" (arrays of cells, each {"name", "description"}); empty when there is no such table.
    QJsonObject readTable(const LabProgram& program, const std::string& name);
    // The rows of the list-th showing list of the program's window, in order: each row's name and description as a
    // screen reader reads them; empty when there is no such list.
    std::vector<std::pair<std::string, std::string>> listRows(const LabProgram& program, int list);
    // The names of the program's showing elements (a label's name is its text) that contain the text, one a
    // line; "" when none does.
    std::string windowText(const LabProgram& program, const std::string& containing);
    // From now on watches the program's window for an element whose name contains the text, however briefly it
    // shows (a notice hides itself after seconds, sooner than a loaded machine may read the window again);
    // returns the file that holds the element's name once one showed.
    std::string watchWindowFor(const LabProgram& program, const std::string& containing);
    // From now on notes each value the program's element named name shows (a progress bar's percentage), however
    // fast it changes, until it shows its maximum; returns the file that holds them, one a line, after a first
    // line "watching".
    std::string watchWindowValues(const LabProgram& program, const std::string& name);
    // From now on reads the program's window as a screen reader does (each event's element as it comes, the whole
    // showing tree between events) until the test ends; returns the file that gets a line "walked N" after each
    // walk of the tree.
    std::string followWindow(const LabProgram& program);
    // The values the program's showing elements named name show (their accessible descriptions), one a line;
    // "" when none is showing.
    std::string shownValues(const LabProgram& program, const std::string& name);
    // The text the program's display holds on its clipboard ("" when none).
    std::string clipboardText(const LabProgram& program) const;
    // Where the program's showing elements with the accessible name are, as a screen reader learns it: on the
    // screen and within their window; empty when none is showing.
    std::vector<ShownExtents> shownExtents(const LabProgram& program, const std::string& name);
    // Where the display's X server holds the program's window (named "Quillmere"); nullopt when it has none.
    std::optional<WindowPlace> windowOnDisplay(const LabProgram& program) const;
    // What the last press or choice printed (the window's tree when nothing fitted).
    const std::string& lastWindowUseOutput() const { return lastPressOutput_; }

    // A person's own desktop session for the program (ProgramLabFixture_Desktop.cpp): the build installed for the
    // user as scripts/install-for-user.sh installs it, the runtime folder a sign-in makes (/run/user/<uid>, with the
    // lab's session bus in it), chromium as the user's default browser with a profile of its own (the tests reach it
    // on its remote debugging port), the lab CA trusted by it through scripts/trust-lab-ca.sh, and a managed policy
    // that lets the service's pages open quillmere:// links without asking. Call before startInSession.
    void giveDesktopSession(LabProgram& program);
    // Starts the installed program as scripts/run-in-session.sh starts it and waits until its helper initialisation
    // succeeded.
    void startInSession(LabProgram& program);
    // Signs in as a person does on that desktop: presses sign-in in the window and completes the form in the browser
    // the program opened; the browser hands the link through the real xdg-open and the program's desktop entry. True
    // when the program stored the session; what the browser's tab showed is in lastBrowserPage.
    bool signInThroughDesktop(LabProgram& program, const std::string& email);
    const std::string& lastBrowserPage() const { return lastBrowserPage_; }

    // The test-control API of the service (GET when body is empty, else POST of the JSON body).
    QJsonObject control(const std::string& path, const QJsonObject& body = {}) const;
    // The service's record of a device (empty when unknown).
    QJsonObject deviceState(const std::string& deviceId) const;

    // The device id the program uses for the signed-in user ("" until it has one).
    std::string deviceId(const LabProgram& program) const;
    // The user id of the stored session ("" when signed out).
    std::string signedInUserId(const LabProgram& program) const;
    // The program's log files, its own output and its helper's log, for failure messages.
    std::string logs(const LabProgram& program) const;
    std::string programLog(const LabProgram& program) const;
    // How often the text stands in the program's log.
    std::size_t timesInLog(const LabProgram& program, const std::string& text) const;
    std::string serviceLog() const;

    const LabService& service() const { return *service_; }

private:
    void installHelper(LabProgram& program);
    void startDisplay(LabProgram& program);
    void startSessionBus(LabProgram& program);
    bool useWindow(const LabProgram& program, const std::vector<std::string>& arguments);
    // Starts accessible_press.py's watch command in the background; its output file once it listens.
    std::string startWindowWatch(const LabProgram& program, const std::string& command, const std::string& argument);
    std::vector<std::string> asUser(const LabProgram& program, const std::vector<std::string>& argv) const;

    // The group of the programs' users and helpers, never the machine's; removed after the users, its members.
    OwnHelperGroup labGroup_;
    std::unique_ptr<LabService> service_;
    std::deque<LabProgram> programs_;
    std::string lastPressOutput_;
    int windowWatches_ = 0;
    std::string lastSignInLink_;
    std::string lastBrowserPage_;
    // Files outside the lab's scratch folder (runtime folder links, browser policies), removed in TearDown.
    std::vector<std::string> systemFiles_;
};

// The text of every regular file under the directory.
std::string readTextTree(const std::string& directory);

}  // namespace QuillmereTest
