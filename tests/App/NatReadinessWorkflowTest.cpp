// The program's kernel NAT readiness workflow ("Performance Mode") with its real dialogs, offscreen: stored
// properties, background re-checks, the prompt rules, the elevated installation and the result dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "FakeHelperWrapper.h"
#include "ISession.h"
#include "IsolatedAppEnvironment.h"
#include "MainApp.h"
#include "Platform/WinNat.h"
#include "UI/NatReadinessDialogs.h"
#include "support/FixedSession.h"

namespace {

// Upper bound in milliseconds for one wait. QTest::qWaitFor returns as soon as its condition
// holds, so only a failing wait takes the full ten seconds.
constexpr int kWorkflowWaitMs = 10000;

// A copy of what a box showed, taken before it is answered, so a test can still read it once the
// box is closed.
struct SeenDialog {
    QString title;
    QString text;
    QString informativeText;
    QStringList buttons;
};

// Answers each message box that comes up with the next button text, and remembers what it showed.
class DialogAnswerer {
public:
    // The timer runs on the window's thread, so it also fires inside the event loop of a modal
    // box. That is how a call such as maybeShowWinNatPrompt, which returns only once its box is
    // closed, can come back to the test that made it.
    DialogAnswerer() {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] { answerVisibleBox(); });
        timer.start();
    }

    // Used up from the front, one entry per box; with none left, "OK" is pressed. An empty queue
    // therefore also tells a test that its planned answers have been given.
    std::deque<QString> answers;
    std::vector<SeenDialog> seen;

private:
    void answerVisibleBox() {
        // Other top-level widgets, such as a progress dialog, are passed over. At most one box is
        // handled per tick; a further one waits for the next, 20 ms later.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible()) continue;
            QStringList buttons;
            for (QAbstractButton* button : box->buttons()) buttons << button->text();
            seen.push_back({box->windowTitle(), box->text(), box->informativeText(), buttons});
            const QString answer = answers.empty() ? QStringLiteral("OK") : answers.front();
            // Taken off before the click, so whatever the click sets off already finds the queue
            // moved on to the next answer.
            if (!answers.empty()) answers.pop_front();
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == answer) {
                    button->click();
                    return;
                }
            }
            // No button bears the wanted text. Closing the box keeps the test from hanging in it,
            // and since the box is already in seen, the test's own expectations tell what came up
            // instead.
            box->reject();
            return;
        }
    }

    QTimer timer;
};

// One call of the faked runElevated, recorded on entry, before any hold, and so visible to a test
// while the command is still "running".
struct ElevatedCall {
    std::vector<std::string> arguments;
    long long timeoutMs;
    bool onWindowThread;
};

// The edition is fixed at a non-empty value because the prompt is refused without one; tests vary
// just the status and the message.
WinNat::CheckResult resultWith(WinNat::Status status, const std::string& message) {
    WinNat::CheckResult result;
    result.status = status;
    result.editionId = "debian";
    result.message = message;
    return result;
}

// Properties of qApp belong to the process, not to a MainApp, so they would carry over from one
// test to the next. Setting an invalid QVariant removes a dynamic property.
const char* const kAllProperties[] = {"WinNatStatus",         "WinNatEditionId",         "WinNatStatusMessage",
                                      "WinNatLastRunMessage", "WinNatInstallInProgress", "WinNatPromptEnabled"};

// Runs a real MainApp against a faked environment. The app calls the lambdas from makeApp, partly
// on other threads; these count and record the calls, wait while a hold flag is set, then return
// the outcome the test has chosen. Tests steer through the members below and observe through
// answerer, the qApp properties, calls() and the log. A hold has to be released before the test
// ends, since the waiting thread polls a member of this fixture.
class NatReadinessWorkflowTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kAllProperties) qApp->setProperty(name, QVariant());
        QSettings().setValue("deviceMode", "client");
        QSettings().setValue("preventSleep", false);
    }

    // The lambdas capture the fixture, so the app must not outlive it. Construction already
    // performs one readiness check and finishes it: holdCheck may be set only afterwards, or
    // makeApp would never return. The check's result and programPath, on the other hand, have to
    // be in place before the call if the new app is to start with them.
    std::unique_ptr<MainApp> makeApp() {
        MainAppEnvironment world;
        world.makeWrapper = [](auto store, auto addresses) {
            return std::make_unique<QuillmereTest::FakeHelperWrapper>(store, addresses);
        };
        world.makeSession = [](QObject*) -> ISession* { return new FixedSession(true); };
        world.now = [] { return MainAppEnvironment::Clock::now(); };
        // Pauses the app asks for through this hook cost the tests no time, while now stays the
        // real clock.
        world.sleep = [](std::chrono::milliseconds) {};
        world.helperPath = "/opt/program/QuillmereHelper";
        world.needsServiceUpdate = [](const std::string&) { return false; };
        world.reinstallService = [](const std::string&, bool*) { return true; };
        world.withUserInterface = false;
        world.programPath = programPath;
        world.checkNatReadiness = [this] {
            // Counted before the hold, so a check that is being held already shows in checks. The
            // mutex is taken only after it, which leaves a test free to replace checkResult
            // meanwhile.
            ++checks;
            while (holdCheck) QThread::msleep(5);
            const std::lock_guard lock(mutex);
            return checkResult;
        };
        world.runElevated = [this](const std::vector<std::string>& arguments, int* exitCode, long long timeoutMs) {
            // Noted and recorded before the hold: a test that sees the call in calls() knows that
            // the command has started and has not yet ended if a hold is set.
            const bool onWindowThread = QThread::currentThread() == qApp->thread();
            {
                const std::lock_guard lock(mutex);
                elevatedCalls.push_back({arguments, timeoutMs, onWindowThread});
            }
            // The first argument decides which pair of outcomes applies, so the installation and
            // the restart that follows it can be given different endings in one test.
            const bool restart = arguments.front() == "--winnat-restart";
            // A person taking their time to approve; held on the window's thread, it would never end.
            while (holdElevated || (restart && holdRestart && !onWindowThread)) QThread::msleep(5);
            const std::lock_guard lock(mutex);
            const std::optional<int> code = restart ? restartExitCode : installExitCode;
            // With no code set, the caller's variable stays untouched, as for a command that ended
            // without reporting one.
            if (code && exitCode) *exitCode = *code;
            return restart ? restartRuns : installRuns;
        };
        return std::make_unique<MainApp>(std::move(world));
    }

    // Returns a copy made under the lock, so a test can look through it while another thread
    // appends.
    std::vector<ElevatedCall> calls() {
        const std::lock_guard lock(mutex);
        return elevatedCalls;
    }

    // Installs from the settings button and waits until the workflow is idle again.
    bool installFromSettings(MainApp& app) {
        app.requestWinNatInstallFromSettings();
        return QTest::qWaitFor([&] { return !app.isWinNatInstallInProgress(); }, kWorkflowWaitMs) &&
               QTest::qWaitFor([&] { return answerer.answers.empty(); }, kWorkflowWaitMs);
    }

    // Declared first, so it is set up before the other members and torn down after them.
    IsolatedAppEnvironment environment;
    DialogAnswerer answerer;
    // Guards checkResult, elevatedCalls and the four outcome values below, which the lambdas read,
    // possibly on another thread. Tests that set an outcome without it do so before makeApp, when
    // no app exists yet to read it.
    std::mutex mutex;
    WinNat::CheckResult checkResult =
        resultWith(WinNat::Status::ProviderFilesMissing, "No kernel NAT (nftables masquerade) table could be made.");
    std::atomic<int> checks{0};
    // The hold flags are atomic and polled without the mutex; a thread waiting with the mutex held
    // would block calls() and with it the test.
    std::atomic<bool> holdCheck{false};
    std::atomic<bool> holdElevated{false};
    // Holds a restart only off the window's thread. A restart wrongly run on that thread passes
    // straight through, so the test fails on onWindowThread instead of hanging.
    std::atomic<bool> holdRestart{false};
    std::vector<ElevatedCall> elevatedCalls;
    bool installRuns = true;
    // Exit codes of the elevated check use the numbers of the status: 0 is ready, 5 service
    // unavailable, 6 restart pending. The default 6 makes an installation end in the question
    // about restarting.
    std::optional<int> installExitCode = 6;
    bool restartRuns = true;
    std::optional<int> restartExitCode = 0;
    std::string programPath = "/opt/program/Quillmere";
};

struct PromptCase {
    const char* name;
    // A QVariant rather than an int, so that "never checked" can be an invalid value, which is
    // different from status 0, ready.
    QVariant status;
    QString edition;
    bool installing;
    bool expected;
};

TEST_F(NatReadinessWorkflowTest, PromptIsOfferedOnlyForAFixableStatusOnAKnownSystem) {
    auto app = makeApp();
    // Only 4 and 5 allow the prompt, and then only with an edition and no installation under way:
    // 5 with "debian" is offered, 5 with an empty edition is not, and neither is 4 while
    // installing.
    const PromptCase cases[] = {
        {"provider files missing", 4, "debian", false, true},
        {"service unavailable", 5, "debian", false, true},
        {"service unavailable, no edition", 5, "", false, false},
        {"features missing", 3, "debian", false, false},
        {"ready", 0, "debian", false, false},
        {"unsupported edition", 2, "debian", false, false},
        {"restart pending", 6, "debian", false, false},
        {"outside the enumeration", 9, "debian", false, false},
        {"installing", 4, "debian", true, false},
        {"never checked", QVariant(), "debian", false, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // All three properties are set in each round, replacing what construction or the previous
        // case left. The same app can serve every case because it reads them anew on each call.
        qApp->setProperty("WinNatStatus", testCase.status);
        qApp->setProperty("WinNatEditionId", testCase.edition);
        qApp->setProperty("WinNatInstallInProgress", testCase.installing);
        EXPECT_EQ(app->shouldShowWinNatPrompt(), testCase.expected);
    }
    // One of the ten cases has an empty edition and one has status 3, so each of these two reasons
    // must be logged exactly once.
    EXPECT_EQ(
        environment.countInLog("shouldShowWinNatPrompt: Windows edition not supported (no WinNatEditionId property)"),
        1);
    EXPECT_EQ(environment.countInLog(
                  "shouldShowWinNatPrompt: Status is FeaturesMissing, not ProviderFilesMissing or ServiceUnavailable"),
              1);
}

TEST_F(NatReadinessWorkflowTest, ConstructionStoresTheCheckAndDontAskAgainSilencesLaterRuns) {
    auto app = makeApp();
    const QString log = environment.currentLog();
    // indexOf gives -1 for a missing text. A missing second line fails here; a missing first line
    // would pass, and is caught by the count that follows.
    EXPECT_LT(log.indexOf("Performing WinNAT eligibility evaluation during startup..."),
              log.indexOf("WinNAT startup status: "));
    EXPECT_EQ(environment.countInLog("Performing WinNAT eligibility evaluation during startup..."), 1);
    EXPECT_EQ(qApp->property("WinNatStatus").toInt(), 4);
    EXPECT_EQ(qApp->property("WinNatStatusMessage").toString(),
              "No kernel NAT (nftables masquerade) table could be made.");
    EXPECT_FALSE(qApp->property("WinNatInstallInProgress").toBool());

    answerer.answers = {"Don't Ask Again"};
    app->maybeShowWinNatPrompt();
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].title, "Enable Performance Mode");
    EXPECT_EQ(answerer.seen[0].text, "Use the Linux kernel's built-in NAT for better performance?");
    EXPECT_TRUE(answerer.seen[0].informativeText.startsWith(
        "No kernel NAT (nftables masquerade) table could be made.\n\nQuillmere can load the kernel modules nf_tables, "
        "nft_chain_nat and nft_masq"));
    // The default is true, so a key that was never written fails here as well.
    EXPECT_FALSE(QSettings().value(MainApp::kWinNatPromptEnabledKey, true).toBool());
    EXPECT_FALSE(qApp->property("WinNatPromptEnabled").toBool());
    EXPECT_TRUE(calls().empty());

    // The first app is gone before the second is built, which stands for a new start of the
    // program. The count of seen dialogs staying at 1 shows that the stored choice is honoured.
    app.reset();
    auto nextRun = makeApp();
    nextRun->maybeShowWinNatPrompt();
    EXPECT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(environment.countInLog("maybeShowWinNatPrompt: User disabled WinNAT prompts via 'Don't Ask Again'"), 1);
}

TEST_F(NatReadinessWorkflowTest, RemindMeLaterAsksOnceThisRunAndAgainNextRun) {
    auto app = makeApp();
    answerer.answers = {"Remind Me Later"};
    app->maybeShowWinNatPrompt();
    // Were a second box to come up, it would be answered with the default "OK" and still be
    // counted in seen.
    app->maybeShowWinNatPrompt();
    EXPECT_EQ(answerer.seen.size(), 1u);
    app.reset();
    answerer.answers = {"Remind Me Later"};
    // The temporary app lives until the end of this statement, long enough because the prompt is
    // answered within the call.
    makeApp()->maybeShowWinNatPrompt();
    EXPECT_EQ(answerer.seen.size(), 2u);
    EXPECT_TRUE(calls().empty());
}

TEST_F(NatReadinessWorkflowTest, EnableNowRunsTheElevatedCheckWithRemediationThenOffersTheRestart) {
    auto app = makeApp();
    answerer.answers = {"Enable Now", "Restart Now"};
    app->maybeShowWinNatPrompt();
    // Both conditions are needed: the last answer leaves the queue before its button is clicked,
    // and so before the restart command it leads to is recorded.
    ASSERT_TRUE(QTest::qWaitFor([&] { return answerer.answers.empty() && calls().size() == 2; }, kWorkflowWaitMs));
    const auto made = calls();
    EXPECT_EQ(made[0].arguments, std::vector<std::string>({"--winnat-check", "--attempt-remediation"}));
    // 1200000 ms is twenty minutes for the installation, against five seconds for the restart
    // below.
    EXPECT_EQ(made[0].timeoutMs, 1200000);
    EXPECT_EQ(made[1].arguments, std::vector<std::string>({"--winnat-restart"}));
    EXPECT_EQ(made[1].timeoutMs, 5000);
    ASSERT_EQ(answerer.seen.size(), 2u);
    EXPECT_EQ(answerer.seen[1].title, "Setup Complete");
    // The log line is written only after the faked command has returned, later than its entry in
    // calls(), hence a wait of its own.
    EXPECT_TRUE(QTest::qWaitFor([&] { return environment.countInLog("System restart initiated successfully") == 1; },
                                kWorkflowWaitMs));
}

// The restart's elevation waits for the person's approval, which takes what it takes: the window goes on answering
// meanwhile, and the outcome comes once the elevated command has ended.
TEST_F(NatReadinessWorkflowTest, TheRestartWaitsForItsApprovalOffTheWindowsThread) {
    // A failing restart ends in a dialog, which gives the test a visible outcome whose absence can
    // be checked during the hold.
    restartExitCode = 1;
    holdRestart = true;
    auto app = makeApp();
    answerer.answers = {"OK", "Restart Now"};
    app->requestWinNatInstallFromSettings();
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls().size() == 2; }, kWorkflowWaitMs));
    EXPECT_FALSE(calls()[1].onWindowThread);
    bool windowAnswered = false;
    // A zero timer fires only when the window's event loop turns, so it shows that the loop is
    // still being served while the restart is held.
    QTimer::singleShot(0, [&] { windowAnswered = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return windowAnswered; }, kWorkflowWaitMs));
    // The two so far are the confirmation and the restart question; the third may come only after
    // the hold is released.
    EXPECT_EQ(answerer.seen.size(), 2u) << "the outcome came before the elevated command ended";
    holdRestart = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return answerer.seen.size() == 3; }, kWorkflowWaitMs));
    EXPECT_EQ(answerer.seen[2].title, "Restart Failed");
}

struct OutcomeCase {
    const char* name;
    bool runs;
    std::optional<int> exitCode;
    std::deque<QString> answers;  // after the confirmation
    std::vector<QString> titles;  // after the confirmation
    QString lastText;
    // One in each case below: none of them chooses to restart, so the installation stays the only
    // elevated command.
    std::size_t elevatedCalls;
};

TEST_F(NatReadinessWorkflowTest, TheInstallationEndsInTheDialogOfItsStatus) {
    // Code 0 leads to "All Set", 6 to the restart question, the others here to "Setup Failed".
    // Without an exit code, whether elevation was refused or none was reported, the text shows 4,
    // the number of the status in checkResult. The message is that of checkResult too, even where
    // the code is 5.
    const OutcomeCase cases[] = {
        {"ready", true, 0, {}, {"All Set"}, "The kernel NAT is already available on this system.", 1},
        {"elevation refused",
         false,
         std::nullopt,
         {},
         {"Setup Failed"},
         "No kernel NAT (nftables masquerade) table could be made.\n\nExit code: 4",
         1},
        {"ran without an exit code",
         true,
         std::nullopt,
         {},
         {"Setup Failed"},
         "No kernel NAT (nftables masquerade) table could be made.\n\nExit code: 4",
         1},
        {"service still unavailable",
         true,
         5,
         {},
         {"Setup Failed"},
         "No kernel NAT (nftables masquerade) table could be made.\n\nExit code: 5",
         1},
        {"restart later", true, 6, {"Restart Later"}, {"Setup Complete"}, "Kernel NAT setup finished.", 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        {
            const std::lock_guard lock(mutex);
            elevatedCalls.clear();
            installRuns = testCase.runs;
            installExitCode = testCase.exitCode;
        }
        // The answerer serves all cases, so seen is emptied for index 0 to be this case's
        // confirmation.
        answerer.seen.clear();
        auto app = makeApp();
        answerer.answers = {"OK"};
        answerer.answers.insert(answerer.answers.end(), testCase.answers.begin(), testCase.answers.end());
        app->requestWinNatInstallFromSettings();
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return answerer.seen.size() == testCase.titles.size() + 1; }, kWorkflowWaitMs));
        EXPECT_EQ(answerer.seen[0].title, "Enable Performance Mode");
        for (std::size_t i = 0; i < testCase.titles.size(); ++i) {
            EXPECT_EQ(answerer.seen[i + 1].title, testCase.titles[i]);
        }
        EXPECT_EQ(answerer.seen.back().text, testCase.lastText);
        EXPECT_EQ(calls().size(), testCase.elevatedCalls);
        EXPECT_FALSE(app->isWinNatInstallInProgress());
    }
}

TEST_F(NatReadinessWorkflowTest, AFailedRestartIsReported) {
    restartExitCode = 1;
    auto app = makeApp();
    answerer.answers = {"OK", "Restart Now"};
    app->requestWinNatInstallFromSettings();
    // The confirmation, the restart question and the failure. The last finds the queue empty and
    // is closed with the default "OK".
    ASSERT_TRUE(QTest::qWaitFor([&] { return answerer.seen.size() == 3; }, kWorkflowWaitMs));
    EXPECT_EQ(answerer.seen[2].title, "Restart Failed");
    EXPECT_EQ(answerer.seen[2].text, "Could not initiate system restart. Please restart the computer yourself.");
}

TEST_F(NatReadinessWorkflowTest, WithoutTheProgramPathNothingIsStarted) {
    // Has to come before makeApp, which hands the path to the app.
    programPath.clear();
    auto app = makeApp();
    answerer.answers = {"OK"};
    app->requestWinNatInstallFromSettings();
    // No wait is needed: the error is shown within the request itself, before any background work
    // begins.
    ASSERT_EQ(answerer.seen.size(), 2u);
    EXPECT_EQ(answerer.seen[1].title, "Setup Error");
    EXPECT_FALSE(app->isWinNatInstallInProgress());
    EXPECT_TRUE(calls().empty());
}

TEST_F(NatReadinessWorkflowTest, ASecondRequestWhileInstallingStartsNothing) {
    holdElevated = true;
    auto app = makeApp();
    QSignalSpy states(app.get(), &MainApp::winNatInstallStateChanged);
    answerer.answers = {"OK"};
    app->requestWinNatInstallFromSettings();
    // Once the held command is recorded, the installation is certain to be under way and cannot
    // finish before the hold is released.
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls().size() == 1; }, kWorkflowWaitMs));
    EXPECT_TRUE(qApp->property("WinNatInstallInProgress").toBool());
    app->requestWinNatInstallFromSettings();
    ASSERT_EQ(answerer.seen.size(), 2u);
    EXPECT_EQ(answerer.seen[1].title, "Performance Setup");
    EXPECT_EQ(answerer.seen[1].text, "The kernel NAT modules are already being loaded.");
    app->refreshWinNatStatusAsync(true);
    const int checksBefore = checks;

    // The confirmation has used up the first answer, so this one goes to the restart question that
    // the default exit code 6 brings.
    answerer.answers = {"Restart Later"};
    holdElevated = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->isWinNatInstallInProgress(); }, kWorkflowWaitMs));
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(checks, checksBefore) << "a re-check ran during the installation";
    // One signal for the start and one for the end; the refused second request adds none.
    EXPECT_EQ(states.count(), 2);
}

TEST_F(NatReadinessWorkflowTest, TwoRechecksWhileOneRunsMakeOneCheckAndOneDialog) {
    auto app = makeApp();
    QSignalSpy changes(app.get(), &MainApp::winNatStatusChanged);
    // Construction has already made a check, so the expectation is one more than this, not a total
    // of one.
    const int checksBefore = checks;
    {
        const std::lock_guard lock(mutex);
        checkResult = resultWith(WinNat::Status::ServiceUnavailable, "The nft tool is missing or does not run.");
    }
    // Set before the first request, so that its check is certainly still running when the second
    // arrives; otherwise the second could start a check of its own.
    holdCheck = true;
    app->refreshWinNatStatusAsync(false);
    app->refreshWinNatStatusAsync(true);
    holdCheck = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return changes.count() == 1 && !answerer.seen.empty(); }, kWorkflowWaitMs));
    EXPECT_EQ(checks, checksBefore + 1);
    // The signal's first argument is the number of the new status, 5 for ServiceUnavailable, and
    // the property below must agree with it.
    EXPECT_EQ(changes.first().at(0).toInt(), 5);
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].title, "Status Updated");
    EXPECT_EQ(answerer.seen[0].text, "Current status: ServiceUnavailable\n\nThe nft tool is missing or does not run.");
    EXPECT_EQ(qApp->property("WinNatStatus").toInt(), 5);
    EXPECT_EQ(environment.countInLog("WinNAT status re-check already in progress."), 1);
}

TEST_F(NatReadinessWorkflowTest, QuittingDuringTheInstallationNeitherWaitsNorShowsAResult) {
    holdElevated = true;
    auto app = makeApp();
    answerer.answers = {"OK"};
    app->requestWinNatInstallFromSettings();
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls().size() == 1; }, kWorkflowWaitMs));
    // The command is still held here, so the handler returning at all shows that it does not wait
    // for it.
    app->handleAppAboutToQuit();
    EXPECT_FALSE(qApp->property("WinNatInstallInProgress").toBool());
    EXPECT_EQ(environment.countInLog("MainApp: Cancelling WinNAT install background task without blocking shutdown"),
              1);
    holdElevated = false;
    // Gives a late result time to bring up a dialog; the only box seen must remain the
    // confirmation.
    QTest::qWait(300);
    EXPECT_EQ(answerer.seen.size(), 1u);
    app.reset();
}

// The texts of the one message box that shows while `show` runs.
QStringList shownTexts(const std::function<void()>& show) {
    // An answerer of its own with no answers queued: the box is closed by "OK" or, if it has no
    // such button, rejected. Its buttons are recorded either way.
    DialogAnswerer answerer;
    show();
    // No box, or more than one, gives an empty list, which the caller's check for empty text turns
    // into a failure.
    if (answerer.seen.size() != 1) return {};
    const SeenDialog& dialog = answerer.seen.front();
    return QStringList{dialog.title, dialog.text, dialog.informativeText} + dialog.buttons;
}

// What the readiness dialogs say, buttons among it, is about this system's kernel NAT: none names the other
// operating system or its parts.
TEST(NatReadinessDialogTexts, NameNothingOfWindows) {
    using namespace NatReadinessDialogs;
    // Each entry opens its dialog only when called in the loop below, so the boxes come up one at
    // a time and a failure carries its entry's name.
    const std::pair<const char*, std::function<QStringList()>> dialogs[] = {
        {"prompt with its own detail", [] { return shownTexts([] { askEnablePerformanceMode(nullptr, QString()); }); }},
        {"already installing", [] { return shownTexts([] { showAlreadyInstalling(nullptr); }); }},
        {"confirmation from the settings", [] { return shownTexts([] { confirmInstallFromSettings(nullptr); }); }},
        {"setup error", [] { return shownTexts([] { showSetupError(nullptr); }); }},
        {"all set", [] { return shownTexts([] { showAllSet(nullptr); }); }},
        {"restart question", [] { return shownTexts([] { askRestartNow(nullptr); }); }},
        {"restart failed", [] { return shownTexts([] { showRestartFailed(nullptr); }); }},
        {"progress",
         [] {
             // A progress dialog is not a QMessageBox, so the answerer would never close it; its
             // texts are read directly and the pointer deletes it.
             const std::unique_ptr<QProgressDialog> progress(showInstallProgress(nullptr));
             return QStringList{progress->windowTitle(), progress->labelText()};
         }},
    };
    const QStringList foreignNames{"Windows", "Microsoft", "Hyper-V", "PowerShell", "Start menu", "WinNAT", "CIM"};
    for (const auto& [name, show] : dialogs) {
        SCOPED_TRACE(name);
        const QStringList texts = show();
        // Joined first, because a list of nothing but empty strings is not itself empty and would
        // pass the search below without having been tested.
        ASSERT_FALSE(texts.join("").isEmpty());
        for (const QString& text : texts) {
            for (const QString& foreign : foreignNames) EXPECT_FALSE(text.contains(foreign)) << text.toStdString();
        }
    }
}

}  // namespace
