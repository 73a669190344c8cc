// The update dialog's pages and transitions, driven as the update manager drives it (its slots) and by its
// buttons, with the requests it sends watched in place of a manager.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <functional>

#include "UI/Dialogs/UpdateDialog.h"

namespace {

using Page = UpdateDialog::Page;

// Returns the first button with this text that its page has not hidden, or null. isHidden() asks
// about the button's own state, so a button is found even when the dialog itself is not on screen.
QPushButton* button(UpdateDialog& dialog, const QString& text) {
    for (QPushButton* candidate : dialog.findChildren<QPushButton*>()) {
        if (candidate->text() == text && !candidate->isHidden()) return candidate;
    }
    return nullptr;
}

// The visible buttons from left to right.
QStringList buttons(UpdateDialog& dialog) {
    QList<QPushButton*> shown;
    for (QPushButton* candidate : dialog.findChildren<QPushButton*>()) {
        if (!candidate->isHidden()) shown << candidate;
    }
    // findChildren() follows the object tree, not the screen, so the buttons are sorted by
    // position. x() is relative to the parent widget, so the order has meaning for buttons that
    // share one parent.
    std::sort(shown.begin(), shown.end(), [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
    QStringList texts;
    for (QPushButton* candidate : shown) texts << candidate->text();
    return texts;
}

// Joins the text of all labels, hidden ones too. Callers look for a fragment with contains(), and
// a check that some text is absent therefore covers labels the user cannot see.
QString message(UpdateDialog& dialog) {
    QStringList texts;
    for (QLabel* label : dialog.findChildren<QLabel*>()) texts << label->text();
    return texts.join('\n');
}

// A missing button is recorded as a failure and the helper returns, but the calling test goes on,
// so the page checked next is likely to be wrong as well. The text in the message tells which
// button was missing.
void click(UpdateDialog& dialog, const QString& text) {
    QPushButton* target = button(dialog, text);
    ASSERT_NE(target, nullptr) << text.toStdString();
    target->click();
}

class UpdateDialogTest : public ::testing::Test {};

// One row of the table: the steps are run on a new dialog, then its page and its visible buttons
// from left to right are compared. An empty button list means that the page must offer none.
struct Transition {
    const char* name;
    std::function<void(UpdateDialog&)> steps;
    Page page;
    QStringList buttons;
};

// The steps call the slots a manager would call and press the buttons, with nothing connected to
// the dialog's requests. Each change of page seen here is therefore made by the dialog itself.
TEST_F(UpdateDialogTest, EachEventAndButtonLeadsToItsPage) {
    const auto available = [](UpdateDialog& d) { d.showUpdateAvailable("1.4.0", false); };
    // Captures by value, so it carries its own copy of the step before it. The rows that build on
    // it copy it in the same way.
    const auto downloading = [=](UpdateDialog& d) {
        available(d);
        click(d, "Download");
    };
    const Transition transitions[] = {
        {"a manual check", [](UpdateDialog& d) { d.startManualCheck(); }, Page::Checking, {}},
        {"a check that finds an update",
         [](UpdateDialog& d) {
             d.startManualCheck();
             d.onUpdateAvailable("1.4.0", false);
         },
         Page::Available,
         {"Later", "Download"}},
        {"a critical update",
         [](UpdateDialog& d) { d.onUpdateAvailable("1.4.0", true); },
         Page::Critical,
         {"Download"}},
        {"nothing newer",
         [](UpdateDialog& d) {
             d.startManualCheck();
             d.onNoUpdateAvailable();
         },
         Page::UpToDate,
         {"OK"}},
        {"a check already running",
         [](UpdateDialog& d) {
             // An error leads to the error page and Try Again back to checking. The report that a
             // check is already running must then leave the user on the checking page, without an
             // error.
             d.startManualCheck();
             d.onUpdateError("x");
             click(d, "Try Again");
             d.onUpdateCheckInProgress();
         },
         Page::Checking,
         {}},
        {"an error", [](UpdateDialog& d) { d.onUpdateError("no network"); }, Page::Error, {"Close", "Try Again"}},
        {"download", downloading, Page::Downloading, {"Cancel"}},
        {"downloaded",
         [=](UpdateDialog& d) {
             downloading(d);
             d.onUpdateDownloaded("1.4.0");
         },
         Page::Ready,
         {"Install Later", "Install and Restart Quillmere"}},
        {"a cancelled download",
         [=](UpdateDialog& d) {
             // Pressing Cancel just asks for the download to stop. The offer returns when the
             // manager confirms with onDownloadCancelled().
             downloading(d);
             click(d, "Cancel");
             d.onDownloadCancelled();
         },
         Page::Available,
         {"Later", "Download"}},
        {"a background report while ready",
         [](UpdateDialog& d) {
             // The update is already on disk, so a report of the same version must not take the
             // user back to an offer to download it.
             d.showReadyToInstall("1.4.0", false);
             d.onUpdateAvailable("1.4.0", false);
         },
         Page::Ready,
         {"Install Later", "Install and Restart Quillmere"}},
        {"a manual check while ready",
         [](UpdateDialog& d) {
             // The same holds when the user starts the check: neither the start nor the answer may
             // replace the ready page.
             d.showReadyToInstall("1.4.0", false);
             d.startManualCheck();
             d.onUpdateAvailable("1.4.0", false);
         },
         Page::Ready,
         {"Install Later", "Install and Restart Quillmere"}},
        {"a critical report while downloading",
         [=](UpdateDialog& d) {
             // Even a critical report does not interrupt a download under way, so the Cancel
             // button stays.
             downloading(d);
             d.onUpdateAvailable("1.4.0", true);
         },
         Page::Downloading,
         {"Cancel"}},
        {"install",
         [](UpdateDialog& d) {
             d.showReadyToInstall("1.4.0", false);
             click(d, "Install and Restart Quillmere");
         },
         Page::Installing,
         {}},
        {"a report while installing",
         [](UpdateDialog& d) {
             // Once the installation has begun, both possible answers of a check are ignored,
             // since either would bring back buttons in the middle of it.
             d.showReadyToInstall("1.4.0", false);
             d.onUpdateApplying();
             d.onUpdateAvailable("1.4.0", false);
             d.onNoUpdateAvailable();
         },
         Page::Installing,
         {}},
        {"a failed installation forgets the download",
         [](UpdateDialog& d) {
             // Ending on UpToDate and not on Ready shows that the error cleared the remembered
             // download. If it were kept, the dialog could go on offering an update that had just
             // failed to install.
             d.showReadyToInstall("1.4.0", false);
             d.onUpdateApplying();
             d.onUpdateError("could not start the updater");
             d.onNoUpdateAvailable();
         },
         Page::UpToDate,
         {"OK"}},
        {"a reminder",
         [](UpdateDialog& d) { d.showUpdateReminder("1.4.0"); },
         Page::Reminder,
         {"Remind Me Later...", "Download"}},
    };
    // Every row gets its own dialog, because pages depend on what happened before, such as a
    // download that is ready. The trace adds the row's name to a failure.
    for (const Transition& transition : transitions) {
        SCOPED_TRACE(transition.name);
        UpdateDialog dialog;
        transition.steps(dialog);
        EXPECT_EQ(dialog.page(), transition.page);
        EXPECT_EQ(buttons(dialog), transition.buttons);
    }
}

// One dialog is taken from check to installation, and four spies count its requests. The counts
// are never reset, so each one covers everything that happened up to that point.
TEST_F(UpdateDialogTest, ButtonsSendOneRequestEach) {
    UpdateDialog dialog;
    QSignalSpy check(&dialog, &UpdateDialog::checkRequested);
    QSignalSpy download(&dialog, &UpdateDialog::downloadRequested);
    QSignalSpy cancel(&dialog, &UpdateDialog::cancelDownloadRequested);
    QSignalSpy install(&dialog, &UpdateDialog::installRequested);

    dialog.startManualCheck();
    EXPECT_EQ(check.count(), 0);  // on the next turn of the event loop
    // The wait turns the event loop until the signal arrives and gives up after a second.
    ASSERT_TRUE(check.wait(1000));

    dialog.onUpdateAvailable("1.4.0", false);
    // The pointer is kept because button() skips hidden buttons and could not find this one for
    // the second click.
    QPushButton* downloadButton = button(dialog, "Download");
    ASSERT_NE(downloadButton, nullptr);
    downloadButton->click();
    downloadButton->click();  // hidden by now, and ignored while downloading
    EXPECT_EQ(download.count(), 1);

    click(dialog, "Cancel");
    EXPECT_EQ(cancel.count(), 1);
    // After the click the button changes its text and is disabled, so the user sees that the
    // request was taken and cannot send it again.
    QPushButton* cancelling = button(dialog, "Cancelling...");
    ASSERT_NE(cancelling, nullptr);
    EXPECT_FALSE(cancelling->isEnabled());

    // The download ends before the cancellation is confirmed. The finished update wins and can be
    // installed, though Cancel was pressed.
    dialog.onUpdateDownloaded("1.4.0");
    click(dialog, "Install and Restart Quillmere");
    EXPECT_EQ(install.count(), 1);
}

// Both ways of putting an update off send the same signal, whether the update is just offered or
// already downloaded.
TEST_F(UpdateDialogTest, PuttingTheUpdateOffIsReportedAndClosesTheDialog) {
    const struct {
        const char* button;
        std::function<void(UpdateDialog&)> page;
    } cases[] = {
        {"Later", [](UpdateDialog& dialog) { dialog.showUpdateAvailable("1.4.0", false); }},
        {"Install Later", [](UpdateDialog& dialog) { dialog.showReadyToInstall("1.4.0", false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        UpdateDialog dialog;
        QSignalSpy later(&dialog, &UpdateDialog::installLaterRequested);
        c.page(dialog);
        click(dialog, c.button);
        EXPECT_EQ(later.count(), 1);
        // A new QDialog has the result 0, which is Rejected, so Accepted shows that the click
        // closed the dialog through accept().
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
}

// The error arrives while the click on the install button is still being handled, as when a
// manager fails at once.
TEST_F(UpdateDialogTest, AnErrorWhileInstallingIsShownNotHiddenByTheInstallingPage) {
    UpdateDialog dialog;
    dialog.showReadyToInstall("1.4.0", false);
    // Both objects live on one thread, so the handler runs inside the emit. The dialog must switch
    // to the installing page before it sends the request, since a switch afterwards would cover
    // the error.
    QObject::connect(&dialog, &UpdateDialog::installRequested, &dialog,
                     [&] { dialog.onUpdateError("No update downloaded to apply"); });
    click(dialog, "Install and Restart Quillmere");
    EXPECT_EQ(dialog.page(), Page::Error);
    EXPECT_TRUE(message(dialog).contains("No update downloaded to apply"));
}

// A failed check is told with its reason; a failed download or install is told in plain words, what failed and
// what to do, and the manager's technical text is for the log only.
TEST_F(UpdateDialogTest, AFailedCheckShowsItsReasonAndOtherErrorsArePlainWords) {
    const auto checking = [](UpdateDialog& d) { d.startManualCheck(); };
    // The dialog shows an offer and not the checking page here, yet an error that arrives now is
    // still told as a failed check.
    const auto checkingInBackground = [](UpdateDialog& d) { d.showUpdateAvailable("2.0.1", false); };
    const auto downloading = [](UpdateDialog& d) { d.showDownloading("2.0.1", 10, false); };
    const auto installing = [](UpdateDialog& d) {
        d.showReadyToInstall("2.0.1", false);
        click(d, "Install and Restart Quillmere");
    };
    // Used in two ways: as the start of the expected text for failed checks, and below to tell
    // those cases from the others.
    const QString checkFailed = "An error occurred while checking for updates:\n";
    const struct {
        // The first field brings the dialog to the state in which the error arrives, and the last
        // is a part of the message the user must see. Both download cases start from the same
        // state, so their different wording can come from nothing but the technical text.
        std::function<void(UpdateDialog&)> underWay;
        QString technical;
        QString told;
    } cases[] = {
        {checking, "Fetching releases.linux-release.json failed: Host updates.quillmere.app not found",
         checkFailed + "Fetching releases.linux-release.json failed: Host updates.quillmere.app not found"},
        {checkingInBackground, "The update feed was refused: the feed has no \"Assets\" list",
         checkFailed + "The update feed was refused: the feed has no \"Assets\" list"},
        {downloading, "Downloading Quillmere-2.0.1-full.zip failed: StatusCode(404) Not Found",
         "The update could not be downloaded."},
        {downloading, "Update package refused: Quillmere-2.0.1-full.zip: it is not signed",
         "The downloaded update did not pass Quillmere's checks"},
        {installing, "Could not start the updater /home/u/.local/share/Ombrel/Quillmere/Update",
         "Quillmere could not start its updater"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.technical.toStdString());
        UpdateDialog dialog;
        c.underWay(dialog);
        dialog.onUpdateError(c.technical);
        EXPECT_EQ(dialog.page(), Page::Error);
        EXPECT_TRUE(message(dialog).contains(c.told)) << message(dialog).toStdString();
        // For a download or an installation, neither the technical text nor the heading for failed
        // checks may appear in any label.
        if (!c.told.startsWith(checkFailed)) {
            EXPECT_FALSE(message(dialog).contains(c.technical)) << message(dialog).toStdString();
            EXPECT_FALSE(message(dialog).contains(checkFailed)) << message(dialog).toStdString();
        }
    }
}

TEST_F(UpdateDialogTest, ProgressIsShownAndKeptWhenTheUserChecksDuringADownload) {
    UpdateDialog dialog;
    // 150 percent is passed on purpose, and the bar is expected to stop at 100.
    dialog.showDownloading("1.4.0", 150, false);
    auto* bar = dialog.findChild<QProgressBar*>();
    EXPECT_EQ(bar->value(), 100);
    dialog.onDownloadProgress(35);
    EXPECT_EQ(bar->value(), 35);
    // The user's check and its answer must leave a running download alone: the page stays, and the
    // bar keeps its 35.
    dialog.startManualCheck();
    dialog.onNoUpdateAvailable();
    EXPECT_EQ(dialog.page(), Page::Downloading);
    EXPECT_EQ(bar->value(), 35);
}

// The notes follow "Please update now." after an empty line. The comparison joins the two parts,
// so a marker left between them would make it fail.
TEST_F(UpdateDialogTest, TheCriticalPageShowsTheNotesWithoutTheirMarker) {
    struct Notes {
        const char* notes;
        const char* shown;
    };
    // In the first two cases the marker goes whatever its case, together with the blanks after it.
    // In the third a leading blank keeps the marker from being recognised: "CRITICAL:" stays and
    // the blank is trimmed away.
    const Notes cases[] = {
        {"[critical]  Fixes the key exchange.", "\n\nFixes the key exchange."},
        {"CRITICAL UPDATE: Fixes a crash", "\n\nFixes a crash"},
        {" CRITICAL: kept because of the blank", "\n\nCRITICAL: kept because of the blank"},
    };
    for (const Notes& c : cases) {
        SCOPED_TRACE(c.notes);
        UpdateDialog dialog;
        // The source is set before the update is reported, because the notes are needed when the
        // page is filled. The lambda refers to the loop variable, which is fine as the dialog does
        // not outlive the round.
        dialog.setReleaseNotesSource([&] { return QString::fromUtf8(c.notes); });
        dialog.onUpdateAvailable("1.4.0", true);
        EXPECT_TRUE(message(dialog).contains("Please update now." + QString::fromUtf8(c.shown)))
            << message(dialog).toStdString();
    }
}

// The same dialog is used for both updates, so the second call has to undo what the first one set
// and not merely leave it out.
TEST_F(UpdateDialogTest, ACriticalWindowIsModalWithoutCloseButtonUntilANormalUpdateIsShown) {
    UpdateDialog dialog;
    dialog.showUpdateAvailable("1.4.0", true);
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(dialog.isVisible());
    dialog.showUpdateAvailable("1.4.1", false);
    EXPECT_EQ(dialog.windowModality(), Qt::NonModal);
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    // Qt hides a window when its flags are changed, so the dialog must be shown again after the
    // close button is given back.
    EXPECT_TRUE(dialog.isVisible());
}

// The menu's actions are triggered directly, without opening the menu, whose own event loop would
// hold up the test.
TEST_F(UpdateDialogTest, TheReminderSnoozesForTheChosenDays) {
    const std::pair<const char*, int> choices[] = {{"Tomorrow", 1}, {"In 3 Days", 3}, {"Next Week", 7}};
    for (const auto& [text, days] : choices) {
        SCOPED_TRACE(text);
        UpdateDialog dialog;
        QSignalSpy snoozed(&dialog, &UpdateDialog::snoozed);
        dialog.showUpdateReminder("1.4.0");
        dialog.showUpdateReminder("1.4.0");  // a second reminder keeps one menu
        QPushButton* remind = button(dialog, "Remind Me Later...");
        ASSERT_NE(remind, nullptr);
        ASSERT_NE(remind->menu(), nullptr);
        const QList<QAction*> actions = remind->menu()->actions();
        // A menu filled again by the second reminder would hold six actions here.
        ASSERT_EQ(actions.size(), 3);
        for (QAction* action : actions) {
            // If no action has the expected text, nothing is triggered and the count of signals
            // below fails.
            if (action->text() == text) action->trigger();
        }
        ASSERT_EQ(snoozed.count(), 1);
        // The first index picks the emission and the second its argument, the number of days.
        EXPECT_EQ(snoozed.at(0).at(0).toInt(), days);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_FALSE(dialog.isVisible());
    }
}

// Embedded, the dialog is a child of an overlay inside the host and not a window of its own.
// Escape must be refused on a critical update and close the sheet on a normal one.
TEST_F(UpdateDialogTest, AsASheetItRefusesDismissalWhileCriticalOrInstalling) {
    QWidget host;
    host.resize(480, 640);
    host.show();
    // Created with new because embedding puts it under the overlay, a child of the host, and Qt
    // deletes children with their parent. A dialog on the stack would then be destroyed twice.
    auto* dialog = new UpdateDialog;
    QSignalSpy shown(dialog, &UpdateDialog::shownChanged);
    dialog->embedIn(&host);
    dialog->embedIn(&host);  // once only
    EXPECT_TRUE(dialog->isEmbedded());
    EXPECT_FALSE(dialog->isWindow());
    QWidget* overlay = dialog->parentWidget();
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->parentWidget(), &host);

    dialog->showUpdateAvailable("1.4.0", true);
    ASSERT_TRUE(dialog->isVisible());
    EXPECT_EQ(shown.count(), 1);
    // The key goes to the overlay, not to the dialog, so it is the overlay's handling of Escape
    // that is tested.
    QTest::keyClick(overlay, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());

    // The same version is now reported as not critical, which alone must make the sheet
    // dismissable.
    dialog->showUpdateAvailable("1.4.0", false);
    QTest::keyClick(overlay, Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    // How many signals come in between is left open. What counts is that the last one says the
    // sheet is no longer shown.
    ASSERT_GE(shown.count(), 2);
    EXPECT_FALSE(shown.last().at(0).toBool());
}

// Long release notes wrap to more lines than the dialog's size hint counts; the window grows to show them all.
TEST_F(UpdateDialogTest, ALongCriticalMessageIsShownWhole) {
    UpdateDialog dialog;
    dialog.setReleaseNotesSource([] {
        // The sentence is repeated six times so that the notes are sure to wrap over several
        // lines.
        return QStringLiteral("[CRITICAL] ") +
               QStringLiteral("This fixes a serious flaw in the way the program talks to the service. ").repeated(6);
    });
    dialog.showUpdateAvailable("2.0.1", true);
    QLabel* text = nullptr;
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        // The message and the notes share one label, which is found by the opening words of the
        // message.
        if (label->text().startsWith("A critical security update")) text = label;
    }
    ASSERT_NE(text, nullptr);
    // The label gets its final size when the window is laid out and on screen, so measuring
    // earlier would give no useful height.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // heightForWidth() gives the height the wrapped text needs at the label's present width. A
    // smaller label would cut off the last lines.
    EXPECT_GE(text->height(), text->heightForWidth(text->width()));
}

}  // namespace
