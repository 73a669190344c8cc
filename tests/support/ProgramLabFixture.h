#pragma once

#include <sys/types.h>

#include <QJsonObject>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "NatLabFixture.h"
#include "NetworkNamespaceFixture.h"
#include "Platform/HelperServiceLocations.h"

namespace QuillmereTest {

// The web service of a program lab, running in a namespace of the lab.
struct LabService {
    std::string networkNamespace;
    std::string address;
    std::string directory;
    std::string caPath;
    std::string deploymentFile;
    std::string log;
    static constexpr int kHttpsPort = 8443;
    static constexpr int kControlPort = 8081;  // loopback of the service's namespace only
    std::string baseUrl() const { return "https://" + address + ":" + std::to_string(kHttpsPort); }
};

// One Quillmere program of the lab: a throw-away Linux user in the group "quillmere" with its own home and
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
    HelperServiceLocations helper;
    pid_t helperPid = -1;
    pid_t programPid = -1;

    std::string dataDirectory() const { return home + "/.local/share/Ombrel/Quillmere"; }
    std::string settingsFile() const { return home + "/.config/Ombrel/Quillmere.conf"; }
    // Every address the program asked the browser to open, one a line.
    std::string browserLog() const { return home + "/browser-urls"; }
    std::string programOutput() const { return directory + "/program.out"; }
};

// A program lab: the real web service (TLS with a lab CA) in one namespace and any number of real Quillmere
// programs with real helpers, each in a namespace of its own, all driven as users drive them. Built on the
// NAT lab, so programs can sit on its LANs behind its routers. Everything (processes, namespaces, users,
// files) is removed in TearDown, whatever the outcome.
class ProgramLabFixture : public NatLabFixture<NetworkNamespaceFixture> {
protected:
    static constexpr auto kStartLimit = std::chrono::seconds(60);

    void TearDown() override;

    // Starts the service in the namespace on the address (which the namespace must have) and writes the
    // deployment file every program of the lab reads.
    const LabService& startService(const std::string& networkNamespace, const std::string& address);
    // Makes the program's user, home, display and helper in the namespace. initialSettings, when given, are
    // lines of the [General] group of the program's settings file; without them the program starts as on a
    // fresh account.
    LabProgram& addProgram(const std::string& label, const std::string& networkNamespace,
                           const std::string& initialSettings = {});
    // Kills the program's helper as a crash does (its WireGuard processes end with it) and starts it again on the
    // same socket, state and logs.
    void restartHelper(LabProgram& program);
    // Starts the program and waits until its helper initialisation succeeded.
    void startProgram(LabProgram& program);
    // A second start of the program with the arguments, as the desktop makes for a quillmere:// link; its
    // exit code.
    int startAgainWith(const LabProgram& program, const std::string& argument);
    // Signs the program in as the user of the e-mail address the way a person does: passes the welcome,
    // presses "Create Account or Sign In" in its window, completes the service's form that opened in the browser, and
    // hands the quillmere://auth link to the program through a second start. True when the program stored the session.
    bool signIn(LabProgram& program, const std::string& email);
    // After signing in, chooses the mode ("server" or "client") on the mode screen as the person does.
    bool chooseMode(const LabProgram& program, const std::string& mode);
    // The quillmere://auth link the last sign-in handed to its program.
    const std::string& lastSignInLink() const { return lastSignInLink_; }

    // Presses the program's showing button with the label, as assistive technology does (AT-SPI); with near,
    // the one closest to an element whose name contains that text (a list row's label). True when pressed.
    bool pressButton(const LabProgram& program, const std::string& label, const std::string& near = {});
    // Replaces the text of the program's showing editable field with the accessible name, as a person types it.
    bool typeText(const LabProgram& program, const std::string& field, const std::string& text);
    // Clicks the program's showing combo box that offers the item, then the item in its list.
    bool chooseItem(const LabProgram& program, const std::string& item);
    // Clicks the right end of a row of the list-th showing list of the program's window (in the order of its
    // accessibility tree), where the row's own button sits: widgets in list rows are not offered to assistive
    // technology, so only their place is known.
    bool clickRowEnd(const LabProgram& program, int list, int row);
    // The program's showing table with the accessible name as a screen reader reads it: "columns" (the column
    // titles) and "rows" (arrays of cells, each {"name", "description"}); empty when there is no such table.
    QJsonObject readTable(const LabProgram& program, const std::string& name);
    // The names of the program's showing elements (a label's name is its text) that contain the text, one a
    // line; "" when none does.
    std::string windowText(const LabProgram& program, const std::string& containing);
    // What the last press or choice printed (the window's tree when nothing fitted).
    const std::string& lastWindowUseOutput() const { return lastPressOutput_; }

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
    std::string serviceLog() const;

    const LabService& service() const { return *service_; }

private:
    void installHelper(LabProgram& program);
    void startHelper(LabProgram& program);
    void startDisplay(LabProgram& program);
    void startSessionBus(LabProgram& program);
    bool useWindow(const LabProgram& program, const std::vector<std::string>& arguments);
    std::vector<std::string> asUser(const LabProgram& program, const std::vector<std::string>& argv) const;

    std::unique_ptr<LabService> service_;
    std::deque<LabProgram> programs_;
    std::string lastPressOutput_;
    std::string lastSignInLink_;
};

std::string readTextFile(const std::string& path);
// The text of every regular file under the directory.
std::string readTextTree(const std::string& directory);

}  // namespace QuillmereTest
