#include "ProgramLabFixture.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "Os/CommandRunner.h"
#include "Os/ServiceControl.h"
#include "ServiceProcess.h"

namespace fs = std::filesystem;

namespace QuillmereTest {

namespace {

constexpr const char* kGroup = "quillmere";

Os::CommandResult runHere(const std::vector<std::string>& argv) { return Os::CommandRunner::run(argv); }

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(text.begin());
    return text;
}

std::string lastLine(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::string last;
    while (std::getline(lines, line)) {
        if (!trimmed(line).empty()) last = trimmed(line);
    }
    return last;
}

// "sub" of a JWT's claims, without checking anything else.
std::string subjectOf(const std::string& token) {
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos) return {};
    const QByteArray claims = QByteArray::fromBase64(
        QByteArray::fromStdString(token.substr(first + 1, second - first - 1)), QByteArray::Base64UrlEncoding);
    return QJsonDocument::fromJson(claims).object().value("sub").toString().toStdString();
}

// A browser for the program's user that opens nothing: it notes the address, and the test plays the page.
void writeStandInBrowser(const std::string& directory) {
    fs::create_directories(directory);
    const std::string path = directory + "/xdg-open";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/browser-urls\"\n";
    ::chmod(directory.c_str(), 0755);
    ::chmod(path.c_str(), 0755);
}

}  // namespace

std::string readTextFile(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

std::string readTextTree(const std::string& directory) {
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(directory, error)) {
        if (entry.is_regular_file()) text += "--- " + entry.path().string() + "\n" + readTextFile(entry.path());
    }
    return text;
}

void ProgramLabFixture::TearDown() {
    // The programs first, so that each one takes its tunnels down through its helper while that still runs.
    for (LabProgram& program : programs_) {
        if (program.programPid > 0) stop(program.programPid, std::chrono::seconds(15));
    }
    NatLabFixture::TearDown();
    for (const LabProgram& program : programs_) {
        if (!program.userName.empty()) runHere({"userdel", program.userName});
    }
    programs_.clear();
    service_.reset();
}

const LabService& ProgramLabFixture::startService(const std::string& networkNamespace, const std::string& address) {
    service_ = std::make_unique<LabService>();
    LabService& lab = *service_;
    lab.networkNamespace = networkNamespace;
    lab.address = address;
    lab.directory = scratchDirectory() + "/service";
    fs::create_directories(lab.directory + "/state");
    ::chmod(scratchDirectory().c_str(), 0755);
    ::chmod(lab.directory.c_str(), 0755);
    DevServiceTest::LabCertificates certificates(QString::fromStdString(lab.directory));
    QString error;
    EXPECT_TRUE(certificates.make(error, QString::fromStdString(address))) << error.toStdString();
    lab.caPath = certificates.caPath().toStdString();
    ::chmod(lab.caPath.c_str(), 0644);
    lab.log = lab.directory + "/service.log";
    start(networkNamespace,
          {QUILLMERE_SERVICE_PATH,
           "--state-dir",
           lab.directory + "/state",
           "--tls-cert",
           certificates.certificatePath().toStdString(),
           "--tls-key",
           certificates.keyPath().toStdString(),
           "--https-address",
           address,
           "--https-port",
           std::to_string(LabService::kHttpsPort),
           "--public-url",
           lab.baseUrl(),
           "--http-port",
           "8080",
           "--control-port",
           std::to_string(LabService::kControlPort),
           "--relay-bind",
           address,
           "--relay-host",
           address,
           // The lab's "internet" has private addresses only.
           "--relay-private-sources"},
          lab.log);
    EXPECT_TRUE(waitUntil([&] { return fs::exists(lab.directory + "/state/service.ports"); }, kStartLimit))
        << readTextFile(lab.log);
    lab.deploymentFile = lab.directory + "/deployment.ini";
    std::ofstream(lab.deploymentFile) << "[Service]\nProduction=" << lab.baseUrl()
                                      << "\n[Tls]\nExtraCaCertificates=" << lab.caPath << "\n[Relay]\nHost=" << address
                                      << "\n[PublicIp]\nEchoUrl=" << lab.baseUrl() << "/echo\n"
                                      << "[Stun]\nServers=" << NatLabAddresses::kStunPrimary << ":"
                                      << NatLabAddresses::kStunPort << "," << NatLabAddresses::kStunAlternate << ":"
                                      << NatLabAddresses::kStunPort << "\n";
    ::chmod(lab.deploymentFile.c_str(), 0644);
    return lab;
}

LabProgram& ProgramLabFixture::addProgram(const std::string& label, const std::string& networkNamespace,
                                          const std::string& initialSettings) {
    static std::atomic<int> counter{0};
    LabProgram& program = programs_.emplace_back();
    program.label = label;
    program.networkNamespace = networkNamespace;
    program.directory = scratchDirectory() + "/" + label;
    fs::create_directories(program.directory);
    ::chmod(scratchDirectory().c_str(), 0755);
    ::chmod(program.directory.c_str(), 0755);

    EXPECT_TRUE(runHere({"groupadd", "-f", kGroup}).succeeded());
    const std::string userName = "qmlab" + std::to_string(::getpid()) + "u" + std::to_string(counter++);
    program.home = program.directory + "/home";
    const auto added =
        runHere({"useradd", "-M", "-d", program.home, "-G", kGroup, "-s", "/usr/sbin/nologin", userName});
    EXPECT_TRUE(added.succeeded()) << added.output;
    if (!added.succeeded()) return program;
    program.userName = userName;
    const passwd* account = ::getpwnam(userName.c_str());
    EXPECT_NE(account, nullptr);
    if (account == nullptr) return program;
    program.uid = account->pw_uid;
    program.gid = account->pw_gid;

    program.runtimeDirectory = program.home + "/run";
    fs::create_directories(program.home + "/.config/Ombrel");
    fs::create_directories(program.runtimeDirectory);
    if (!initialSettings.empty()) std::ofstream(program.settingsFile()) << "[General]\n" << initialSettings << "\n";
    EXPECT_TRUE(runHere({"chown", "-R", userName + ":" + std::to_string(program.gid), program.home}).succeeded());
    ::chmod(program.runtimeDirectory.c_str(), 0700);
    program.browserDirectory = program.directory + "/browser";
    writeStandInBrowser(program.browserDirectory);

    installHelper(program);
    startDisplay(program);
    startSessionBus(program);
    return program;
}

void ProgramLabFixture::installHelper(LabProgram& program) {
    const std::string root = program.directory + "/helper";
    program.helper.stateDirectory = root + "/state";
    program.helper.socketPath = root + "/run/helper.sock";
    program.helper.logDirectory = root + "/log";
    fs::create_directories(root + "/run");
    ::chmod(root.c_str(), 0755);
    ::chmod((root + "/run").c_str(), 0755);
    startHelper(program);
}

void ProgramLabFixture::startHelper(LabProgram& program) {
    const std::string output = program.directory + "/helper/helper.out";
    // The program finds its helper by QUILLMERE_HELPER_SOCKET alone and leaves the system's helper service be.
    program.helperPid =
        start(program.networkNamespace,
              {QUILLMERE_HELPER_BUILD_PATH, "--socket", program.helper.socketPath, "--log-dir",
               program.helper.logDirectory, "--state-dir", program.helper.stateDirectory, "--group", kGroup},
              output);
    ASSERT_TRUE(waitUntil([&] { return Os::ServiceControl::socketAnswers(program.helper.socketPath); }, kStartLimit))
        << readTextFile(output);
}

void ProgramLabFixture::restartHelper(LabProgram& program) {
    ::kill(program.helperPid, SIGKILL);
    ASSERT_TRUE(stop(program.helperPid)) << readTextFile(program.directory + "/helper/helper.out");
    startHelper(program);
}

void ProgramLabFixture::startDisplay(LabProgram& program) {
    // Xvfb picks a free display itself and writes its number to the descriptor, here its output file.
    const std::string output = program.directory + "/xvfb.out";
    start(program.networkNamespace, {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-ac"}, output);
    std::smatch number;
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string text = readTextFile(output);
            return std::regex_search(text, number, std::regex("(^|\n)([0-9]+)\n"));
        },
        kStartLimit))
        << readTextFile(output);
    const std::string text = readTextFile(output);
    std::regex_search(text, number, std::regex("(^|\n)([0-9]+)\n"));
    program.display = ":" + number[2].str();
}

void ProgramLabFixture::startSessionBus(LabProgram& program) {
    // The user's session bus offers the accessibility bus alone: no keyring of the machine answers the program,
    // so it keeps its session in its own file on every machine.
    const std::string services = program.directory + "/bus-services";
    fs::create_directories(services);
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
    fs::copy_file(QUILLMERE_ACCESSIBLE_PRESS_PATH, program.directory + "/accessible_press.py");
    ::chmod((program.directory + "/accessible_press.py").c_str(), 0755);
    start(program.networkNamespace,
          asUser(program, {"/usr/bin/dbus-daemon", "--nofork", "--config-file", configuration}),
          program.directory + "/session-bus.out");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(program.runtimeDirectory + "/bus"); }, kStartLimit))
        << readTextFile(program.directory + "/session-bus.out");
}

std::vector<std::string> ProgramLabFixture::asUser(const LabProgram& program,
                                                   const std::vector<std::string>& argv) const {
    std::vector<std::string> wrapped{"/usr/bin/env",
                                     "-i",
                                     "PATH=" + program.browserDirectory + ":/usr/bin:/bin",
                                     "HOME=" + program.home,
                                     "USER=" + program.userName,
                                     "LOGNAME=" + program.userName,
                                     "XDG_RUNTIME_DIR=" + program.runtimeDirectory,
                                     // Support packages are built in the temporary folder: one of the user's own.
                                     "TMPDIR=" + program.runtimeDirectory,
                                     "DISPLAY=" + program.display,
                                     "QUILLMERE_DEBUG=1",
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + program.runtimeDirectory + "/bus",
                                     "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                                     "QUILLMERE_DEPLOYMENT_FILE=" + (service_ ? service_->deploymentFile : "")};
    wrapped.push_back(std::string(HelperServiceLocations::kSocketPathVariable) + "=" + program.helper.socketPath);
    wrapped.insert(wrapped.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(program.uid),
                                   "--regid=" + std::to_string(program.gid), "--init-groups", "--"});
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

void ProgramLabFixture::startProgram(LabProgram& program) {
    program.programPid =
        start(program.networkNamespace, asUser(program, {QUILLMERE_PROGRAM_PATH}), program.programOutput());
    ASSERT_TRUE(waitUntil(
        [&] { return programLog(program).find("Helper initialization successful") != std::string::npos; }, kStartLimit))
        << logs(program);
}

int ProgramLabFixture::startAgainWith(const LabProgram& program, const std::string& argument) {
    const auto result =
        run(program.networkNamespace, asUser(program, {QUILLMERE_PROGRAM_PATH, argument}), std::chrono::seconds(30));
    return result.exitCode;
}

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

bool ProgramLabFixture::clickRowEnd(const LabProgram& program, int list, int row) {
    return useWindow(program, {"click-row-end", std::to_string(list), std::to_string(row)});
}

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

std::string ProgramLabFixture::windowText(const LabProgram& program, const std::string& containing) {
    return useWindow(program, {"read", containing}) ? lastPressOutput_ : std::string();
}

bool ProgramLabFixture::useWindow(const LabProgram& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"/usr/bin/python3", program.directory + "/accessible_press.py", "Quillmere"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto used = run(program.networkNamespace, asUser(program, argv), std::chrono::seconds(30));
    lastPressOutput_ = used.output;
    return used.succeeded();
}

bool ProgramLabFixture::signIn(LabProgram& program, const std::string& email) {
    std::string formUrl;
    // A newcomer is greeted first and passes the welcome; the window may still be starting when the first
    // press arrives: press again until the form opens.
    const bool opened = waitUntil(
        [&] {
            if (!pressButton(program, "Create Account or Sign In")) {
                if (pressButton(program, "Get Started")) pressButton(program, "Skip");
                return false;
            }
            waitUntil([&] { return !readTextFile(program.browserLog()).empty(); }, std::chrono::seconds(5));
            formUrl = lastLine(readTextFile(program.browserLog()));
            return !formUrl.empty();
        },
        kStartLimit);
    EXPECT_TRUE(opened) << "the program opened no sign-in form\n" << lastPressOutput_ << logs(program);
    if (!opened) return false;

    // The person's browser: loads the form, then submits it with the e-mail address.
    const QUrl form(QString::fromStdString(formUrl));
    const QUrlQuery query(form);
    const std::vector<std::string> curl{"/usr/bin/curl", "-s", "--max-time", "20", "--cacert", service_->caPath};
    auto browse = [&](std::vector<std::string> argv) {
        std::vector<std::string> full = curl;
        full.insert(full.end(), argv.begin(), argv.end());
        return run(program.networkNamespace, full, std::chrono::seconds(30));
    };
    const auto page = browse({"-o", "/dev/null", "-w", "%{http_code}", formUrl});
    EXPECT_EQ(page.output, "200") << formUrl;
    QUrlQuery fields;
    fields.addQueryItem("callback_url", query.queryItemValue("callback_url", QUrl::FullyDecoded));
    fields.addQueryItem("state", query.queryItemValue("state", QUrl::FullyDecoded));
    fields.addQueryItem("email", QString::fromStdString(email));
    fields.addQueryItem("password", QStringLiteral("lab person's password"));
    const std::string submitUrl = form.adjusted(QUrl::RemoveQuery).toString().toStdString();
    const auto answer =
        browse({"-o", "/dev/null", "-D", "-", "--data", fields.toString(QUrl::FullyEncoded).toStdString(), submitUrl});
    std::smatch location;
    EXPECT_TRUE(std::regex_search(answer.output, location, std::regex("[Ll]ocation: (quillmere://[^\r\n]+)")))
        << answer.output;
    if (location.empty()) return false;

    // The desktop opens the quillmere:// link with a second start of the program.
    lastSignInLink_ = location[1].str();
    EXPECT_EQ(startAgainWith(program, lastSignInLink_), 0);
    const bool stored = waitUntil([&] { return !signedInUserId(program).empty(); }, kStartLimit);
    EXPECT_TRUE(stored) << logs(program);
    return stored;
}

bool ProgramLabFixture::chooseMode(const LabProgram& program, const std::string& mode) {
    const std::string button = mode == "server" ? "Setup as Server" : "Setup as Client";
    // The mode screen follows the sign-in link; it may not be on screen yet.
    const bool pressed = waitUntil([&] { return pressButton(program, button); }, kStartLimit);
    EXPECT_TRUE(pressed) << "no " << button << " button\n" << lastPressOutput_ << logs(program);
    return pressed;
}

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
    return state.contains("device_id") ? state : QJsonObject();
}

std::string ProgramLabFixture::signedInUserId(const LabProgram& program) const {
    const QJsonObject tokens = QJsonDocument::fromJson(QByteArray::fromStdString(readTextFile(program.dataDirectory() +
                                                                                              "/session/tokens.json")))
                                   .object();
    return subjectOf(tokens.value("token").toString().toStdString());
}

std::string ProgramLabFixture::deviceId(const LabProgram& program) const {
    const std::string user = signedInUserId(program);
    if (user.empty()) return {};
    return lastLine(readTextFile(program.dataDirectory() + "/users/" + user + "/device_uuid.txt"));
}

std::string ProgramLabFixture::programLog(const LabProgram& program) const {
    return readTextTree(program.dataDirectory() + "/logs");
}

std::string ProgramLabFixture::logs(const LabProgram& program) const {
    return "=== " + program.label + ": program log\n" + programLog(program) + "=== output\n" +
           readTextFile(program.programOutput()) + "=== helper log\n" + readTextTree(program.helper.logDirectory);
}

std::string ProgramLabFixture::serviceLog() const { return service_ ? readTextFile(service_->log) : std::string(); }

}  // namespace QuillmereTest
