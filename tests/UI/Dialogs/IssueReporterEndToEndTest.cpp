// The issue reporter in the real program with its real helper, sending to the real service over TLS, driven
// through AT-SPI: the report stored with its note, a package without secrets, and each answer the service
// or the network can give shown to the user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>

#include "NatLab.h"
#include "ProgramLabFixture.h"

namespace {

namespace fs = std::filesystem;
using QuillmereTest::readTextFile;
using QuillmereTest::readTextTree;
using QuillmereTest::waitUntil;

// The 503 answer is tried again after the uploader's wait of 30 s.
constexpr auto kResultLimit = std::chrono::seconds(150);

class IssueReporterEndToEndTest : public QuillmereTest::ProgramLabFixture {
protected:
    void SetUp() override {
        ProgramLabFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        program = addLoneProgram(lab, "reporter");
        ASSERT_NE(program, nullptr);
        startProgram(*program);
        ASSERT_TRUE(signIn(*program, "reporter@lab.test")) << serviceLog();
        ASSERT_TRUE(chooseMode(*program, "client"));
    }

    bool shows(const std::string& text, std::chrono::seconds limit = kStartLimit) {
        return waitUntil([&] { return !windowText(*program, text).empty(); }, limit);
    }

    // Opens the reporter from the settings' "Report an Issue", types the note and sends it.
    void sendReport(const std::string& note) {
        ASSERT_TRUE(waitUntil([&] { return pressButton(*program, "Report an Issue"); }, kStartLimit))
            << lastWindowUseOutput();
        ASSERT_TRUE(waitUntil([&] { return typeText(*program, "What happened?", note); }, kStartLimit))
            << lastWindowUseOutput();
        ASSERT_TRUE(pressButton(*program, "Send Report")) << lastWindowUseOutput();
    }

    // A private key file and a client configuration with a private and a preshared key, where the signed-in
    // user's keys and configurations live, owned by the program's user.
    void plantKeys() {
        const std::string user = program->dataDirectory() + "/users/" + signedInUserId(*program);
        const auto write = [&](const std::string& path, const QString& text) {
            fs::create_directories(fs::path(path).parent_path());
            QFile file(QString::fromStdString(path));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(text.toUtf8());
            file.close();
            for (fs::path each = path; each.string().size() > user.size(); each = each.parent_path())
                ASSERT_EQ(::chown(each.c_str(), program->uid, program->gid), 0);
        };
        for (char fill : {'\x11', '\x22', '\x33'}) planted << QString::fromLatin1(QByteArray(32, fill).toBase64());
        write(user + "/keys/vpn_private_key_planted.key", planted[0]);
        write(user + "/clientconfigs/planted.conf", QString("[Interface]\nPrivateKey = %1\nAddress = 10.8.0.2/32\n\n"
                                                            "[Peer]\nPublicKey = %2\nPresharedKey = %3\n")
                                                        .arg(planted[1], kPublicKey, planted[2]));
    }

    QJsonArray reports() const { return control("/control/reports").value("reports").toArray(); }

    std::string packagesLeft() const {
        // Packages are built in the user's own cache, so the folder is there once one was sent.
        const fs::path root = program->home + "/.cache/Ombrel/Quillmere/log-reports";
        if (!fs::is_directory(root)) return "no log-reports folder at " + root.string();
        std::string left;
        for (const auto& entry : fs::recursive_directory_iterator(root)) left += entry.path().string() + "\n";
        return left;
    }

    const QString kPublicKey = QString::fromLatin1(QByteArray(32, '\x44').toBase64());
    NatLab lab;
    QuillmereTest::LabProgram* program = nullptr;
    QStringList planted;
};

TEST_F(IssueReporterEndToEndTest, AReportReachesTheServiceWithoutSecretsAndEachFailureIsShown) {
    plantKeys();
    ASSERT_TRUE(waitUntil([&] { return pressButton(*program, "Settings"); }, kStartLimit)) << lastWindowUseOutput();
    sendReport("  The tunnel drops every hour\n\n");
    ASSERT_TRUE(shows("Report sent. Thank you!", kResultLimit)) << lastWindowUseOutput() << logs(*program);

    const QJsonArray stored = reports();
    ASSERT_EQ(stored.size(), 1) << serviceLog();
    EXPECT_EQ(stored.first()["notes"].toString(), "The tunnel drops every hour");
    EXPECT_EQ(stored.first()["trigger_type"].toString(), "user_report");
    EXPECT_EQ(stored.first()["user_id"].toString().toStdString(), signedInUserId(*program));
    EXPECT_EQ(packagesLeft(), "") << "the local package is removed after the upload";

    const std::string unpacked = scratchDirectory() + "/unpacked";
    fs::create_directories(unpacked);
    runOk(lab.internet,
          {"/usr/bin/bsdtar", "-xf",
           service().directory + "/state/reports/" + stored.first()["stored_name"].toString().toStdString(), "-C",
           unpacked});
    const QString contents = QString::fromStdString(readTextTree(unpacked));
    for (const auto& log : fs::directory_iterator(program->dataDirectory() + "/logs"))
        EXPECT_TRUE(fs::exists(unpacked + "/" + log.path().filename().string())) << log.path();
    EXPECT_TRUE(contents.contains("Process Type:"));
    // The session tokens and the keys planted before sending stay out of the package.
    const QJsonObject tokens = QJsonDocument::fromJson(QByteArray::fromStdString(readTextFile(program->dataDirectory() +
                                                                                              "/session/tokens.json")))
                                   .object();
    ASSERT_FALSE(tokens.value("token").toString().isEmpty());
    QStringList secrets = planted;
    for (const char* name : {"token", "refreshToken"})
        if (!tokens.value(name).toString().isEmpty()) secrets << tokens.value(name).toString();
    for (const QString& secret : secrets)
        EXPECT_FALSE(contents.contains(secret)) << secret.left(6).toStdString() << "… is in the package";
    EXPECT_TRUE(contents.contains("PublicKey = " + kPublicKey)) << "the configuration itself is there";

    // Unavailable, then back while the uploader waits: the retry stores the report.
    ASSERT_TRUE(pressButton(*program, "Close")) << lastWindowUseOutput();
    control("/control/reports/unavailable", {{"unavailable", true}});
    sendReport("second");
    ASSERT_TRUE(waitUntil([&] { return programLog(*program).find("503 received, retrying") != std::string::npos; },
                          kResultLimit))
        << logs(*program);
    EXPECT_FALSE(windowText(*program, "Uploading report").empty()) << lastWindowUseOutput();
    control("/control/reports/unavailable", {{"unavailable", false}});
    ASSERT_TRUE(shows("Report sent. Thank you!", kResultLimit)) << lastWindowUseOutput() << logs(*program);
    EXPECT_EQ(reports().size(), 2);

    // Too large for the service, then no network at all: each message, and the note kept for another try.
    ASSERT_TRUE(pressButton(*program, "Close")) << lastWindowUseOutput();
    control("/control/reports/limit", {{"bytes", 1000}});
    sendReport("third");
    ASSERT_TRUE(shows("Log file is too large to upload.", kResultLimit)) << lastWindowUseOutput() << logs(*program);
    control("/control/reports/limit", {{"bytes", 0}});
    runOk(program->networkNamespace, {"ip", "route", "flush", "table", "main"});
    ASSERT_TRUE(pressButton(*program, "Send Report")) << lastWindowUseOutput();
    ASSERT_TRUE(shows("Upload failed (network error).", kResultLimit)) << lastWindowUseOutput() << logs(*program);
    EXPECT_EQ(reports().size(), 2);
    EXPECT_EQ(packagesLeft(), "");
}

}  // namespace
