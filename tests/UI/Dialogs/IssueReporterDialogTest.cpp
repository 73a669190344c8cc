// The issue reporter with the real support packager and uploader, sending to the real web service over TLS.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QTextEdit>

#include "DialogControls.h"
#include "UI/Dialogs/IssueReporterDialog.h"
#include "UI/Theme/ThemeManager.h"
#include "Update/LogReportUploader.h"
#include "Utils/SupportLogPackage.h"
#include "support/ProgramServiceFixture.h"
#include "support/ServiceDeployment.h"

namespace {

// Drives the dialog in-process through its own widgets and compares what it shows with what the
// service stored and what is left on disk. Each test builds a dialog with dialogFor(), whose base
// address decides whether the upload can succeed, then usually passes a note through send(), which
// returns once a result is up. After that, reports() asks the service what arrived and
// packagesLeft() looks for local leftovers. The account minted in SetUp() supplies the token for
// sending and the user id expected in the stored report.
class IssueReporterDialogTest : public QuillmereTest::ProgramServiceFixture {
protected:
    void SetUp() override {
        ProgramServiceFixture::SetUp();
        // A fatal failure in the base only returns from the base's SetUp(), so it is checked here
        // before the account is minted.
        if (HasFatalFailure()) return;
        account = mint("reporter@lab.test");
    }

    // The token is read from the fixture's account whenever the dialog asks for it, so the dialog
    // must not outlive the fixture. Tests keep it as a local, which ensures that.
    std::unique_ptr<IssueReporterDialog> dialogFor(const QString& base) {
        auto dialog = std::make_unique<IssueReporterDialog>([this] { return account.token; });
        const QString root = environment->root();
        const QString ca = certificates_->caPath();
        // Captures copies, because the dialog keeps this function after dialogFor() has returned
        // and the base reference may be gone.
        dialog->setEndpointSource([root, base, ca] {
            return ServiceEndpoints::forBackend("production", QuillmereTest::serviceDeployment(root, base, ca));
        });
        return dialog;
    }

    // Types the note and sends; returns once the dialog shows a result. The status keeps the look of an earlier
    // result until the new one comes.
    void send(IssueReporterDialog& dialog, const QString& note) {
        auto* notes = dialog.findChild<QTextEdit*>();
        notes->setPlainText(note);
        // Matters on a second attempt: after a failure the status still has the error style, and
        // the click alone must not change it.
        const QString earlierStyle = statusOf(dialog)->styleSheet();
        button(dialog, "Send Report")->click();
        // No events are processed between the click and these checks, so they see the state the
        // click itself set, before any result can arrive.
        EXPECT_EQ(statusOf(dialog)->text(), "Collecting logs…");
        EXPECT_EQ(statusOf(dialog)->styleSheet(), earlierStyle);
        EXPECT_FALSE(notes->isEnabled());
        EXPECT_FALSE(button(dialog, "Advanced…")->isEnabled());
        auto* progress = dialog.findChild<QProgressBar*>();
        // isVisibleTo() tells whether the bar would show if the dialog did, so send() also works
        // on a dialog that was never shown.
        EXPECT_TRUE(progress->isVisibleTo(&dialog));
        // The progress bar disappearing marks the end of the attempt, whether it succeeded or
        // failed. On a timeout the ASSERT leaves only send(), and the calling test goes on.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !progress->isVisibleTo(&dialog); }, kWaitMs))
            << statusOf(dialog)->text().toStdString();
    }

    // Asks the service anew on each call, so a later call also notices a report that came in
    // since.
    QJsonArray reports() const { return http_.get(control("/control/reports")).json().value("reports").toArray(); }

    // Looks at folders only; a reports directory that doesn't exist gives an empty list, the same
    // as one with nothing left.
    QStringList packagesLeft() const {
        return QDir(SupportLogPackage::logReportsDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

    DevServiceTest::Account account;
};

TEST_F(IssueReporterDialogTest, SendsTheTrimmedNoteWithTheLogsAsAUserReportAndThenOnlyCloses) {
    auto dialog = dialogFor(service_->httpsBase());
    // Spaces and line breaks around the note are dropped, those inside it kept.
    send(*dialog, "  \n The tunnel drops every hour\n\n ");
    EXPECT_EQ(statusOf(*dialog)->text(), "Report sent. Thank you!");

    const QJsonArray stored = reports();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first()["notes"].toString(), "The tunnel drops every hour");
    EXPECT_EQ(stored.first()["trigger_type"].toString(), "user_report");
    EXPECT_EQ(stored.first()["user_id"].toString(), account.userId);
    EXPECT_TRUE(packagesLeft().isEmpty()) << packagesLeft().join(',').toStdString();

    EXPECT_FALSE(dialog->findChild<QTextEdit*>()->isVisibleTo(dialog.get()));
    EXPECT_FALSE(button(*dialog, "Advanced…")->isVisibleTo(dialog.get()));
    QPushButton* close = button(*dialog, "Close");
    ASSERT_NE(close, nullptr);
    // Shown first, so that being invisible after the click proves it was closed.
    dialog->show();
    close->click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(reports().size(), 1) << "Close sends nothing more";
}

TEST_F(IssueReporterDialogTest, AFailureKeepsTheNoteAndTheNextAttemptSendsAgain) {
    // Listening briefly gets a free port from the system; once closed, nothing answers there and
    // the connection fails.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString nowhere = QString("https://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    // A log-reports folder that others may write to is refused by the packager.
    const QString reportsRoot = SupportLogPackage::logReportsDirectory();
    struct Case {
        const char* name;
        QString base;
        bool openReportsRoot;
        QString message;
    };
    const Case cases[] = {
        {"no network", nowhere, false, "Upload failed (network error)."},
        {"no package", service_->httpsBase(), true, "Could not collect logs. Please try again."},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // The folder must exist before its permissions can be set. Each round sets them anew, so
        // the outcome doesn't depend on what the round before left.
        QDir().mkpath(reportsRoot);
        // 0x7777 sets read, write and execute for owner, user, group and others, which is what
        // makes the packager refuse the folder.
        QFile::setPermissions(reportsRoot, each.openReportsRoot ? QFileDevice::Permissions(0x7777)
                                                                : QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                      QFileDevice::ExeOwner);
        auto dialog = dialogFor(each.base);
        send(*dialog, "It fails");
        EXPECT_EQ(statusOf(*dialog)->text(), each.message);
        EXPECT_TRUE(statusOf(*dialog)->styleSheet().contains("#e74c3c"));
        auto* notes = dialog->findChild<QTextEdit*>();
        // The note stays as typed and editable, so the user can send it again without retyping.
        EXPECT_EQ(notes->toPlainText(), "It fails");
        EXPECT_TRUE(notes->isEnabled());
        EXPECT_TRUE(notes->isVisibleTo(dialog.get()));
        EXPECT_TRUE(button(*dialog, "Advanced…")->isEnabled());
        EXPECT_FALSE(dialog->findChild<QProgressBar*>()->isVisibleTo(dialog.get()));
        EXPECT_TRUE(packagesLeft().isEmpty()) << packagesLeft().join(',').toStdString();
        ASSERT_NE(button(*dialog, "Send Report"), nullptr);
    }
    // Neither failure may reach the service: one had no connection, the other no package.
    EXPECT_TRUE(reports().isEmpty());

    // A theme switch restyles the open dialog's controls but leaves the colour of the result shown.
    QFile::setPermissions(reportsRoot, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    auto dialog = dialogFor(nowhere);
    dialog->show();
    send(*dialog, "first");
    ThemeManager* theme = ThemeManager::instance();
    // The theme manager is shared by the whole process, so the mode is remembered here and put
    // back below.
    const int mode = theme->currentMode();
    const QString advancedStyle = button(*dialog, "Advanced…")->styleSheet();
    // Picks the opposite of the current look, so the style sheet is bound to differ whichever
    // theme the test starts in.
    theme->setThemeMode(theme->isDarkMode() ? ThemeManager::Light : ThemeManager::Dark);
    EXPECT_TRUE(QTest::qWaitFor([&] { return button(*dialog, "Advanced…")->styleSheet() != advancedStyle; }, 5000));
    EXPECT_TRUE(statusOf(*dialog)->styleSheet().contains("#e74c3c"));
    theme->setThemeMode(mode);
    // Lets the restyling from the restored mode run before the next attempt compares styles.
    QTest::qWait(10);

    // The next attempt goes to a service that answers, through an uploader of its own.
    dialog->setEndpointSource([this] {
        return ServiceEndpoints::forBackend(
            "production",
            QuillmereTest::serviceDeployment(environment->root(), service_->httpsBase(), certificates_->caPath()));
    });
    send(*dialog, "second");
    EXPECT_EQ(statusOf(*dialog)->text(), "Report sent. Thank you!");
    // One uploader from the failed attempt and one from this one; both are still children of the
    // dialog.
    EXPECT_EQ(dialog->findChildren<LogReportUploader*>().size(), 2);
    ASSERT_EQ(reports().size(), 1);
    // Only "second" is stored, so the failed "first" was not sent along later.
    EXPECT_EQ(reports().first()["notes"].toString(), "second");
}

TEST_F(IssueReporterDialogTest, ClosingWhileThePackageIsBuiltRemovesIt) {
    auto dialog = dialogFor(service_->httpsBase());
    button(*dialog, "Send Report")->click();
    // Destroyed straight after the click, before the event loop has run again, so no result has
    // been handled yet.
    dialog.reset();
    // Checked without waiting: the package has to be gone by the time the destructor returns.
    EXPECT_TRUE(packagesLeft().isEmpty()) << packagesLeft().join(',').toStdString();
    // Gives an upload that survived the dialog a moment to show up at the service.
    QTest::qWait(100);
    EXPECT_TRUE(reports().isEmpty());
}

}  // namespace
