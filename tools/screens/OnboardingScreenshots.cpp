/*
 * Builds the picture cases for helper setup, welcome, login and mode selection. Each case name
 * doubles as the state passed to a builder, which makes a new screen at the common window size and
 * calls the screen's own methods to bring it into that state. A name that matches no branch leaves
 * the screen in its base state, so a misspelt one still yields a picture, only the wrong one.
 */
#include "OnboardingScreenshots.h"

#include <QPushButton>
#include <QUrl>

#include "UI/HelperInitializationScreen.h"
#include "UI/Onboarding/LoginScreen.h"
#include "UI/Onboarding/ModeSelectionScreen.h"
#include "UI/Onboarding/WelcomeScreen.h"

namespace {

constexpr QSize kWindowSize(560, 600);

// Hands back the pointer with its own type, so a builder can create, size and keep the screen in
// one expression.
template <typename Screen>
Screen* sized(Screen* screen) {
    screen->resize(kWindowSize);
    return screen;
}

// The status text is set for every state, and "checking" stops there. "error-update" passes
// through two branches: first the error, then the update offer with its second argument true.
QWidget* helperInitialization(const QString& state) {
    auto* screen = sized(new HelperInitializationScreen());
    screen->updateStatus("Initializing Quillmere helper", "Checking if update is needed...");
    if (state == "error" || state == "error-update") screen->showError("The helper did not answer on its socket.");
    if (state == "error-group")
        screen->showError(
            "Your user is not in the group \"quillmere\", whose members may use Quillmere's helper service. "
            "Installing the helper adds the user who approved it; an administrator can add you with \"usermod -aG "
            "quillmere lab-user\". Membership takes effect at your next login.");
    // The longest user and group names, at the screen's least size.
    if (state == "error-group-long-names") {
        // Both names come to 32 characters: 32 letters for the group, and "lab-" plus 28 for the
        // user. The wide letters w and m make them take up the most room.
        const QString group(32, QLatin1Char('w'));
        const QString user = "lab-" + QString(28, QLatin1Char('m'));
        screen->showError(QStringLiteral("Your user is not in the group \"%1\", whose members may use Quillmere's "
                                         "helper service. Installing the helper adds the user who approved it; an "
                                         "administrator can add you with \"usermod -aG %1 %2\". Membership takes "
                                         "effect at your next login.")
                              .arg(group, user));
        // Done after the text is set, because the hint depends on what the screen holds; it
        // replaces the common window size.
        screen->resize(screen->minimumSizeHint());
    }
    if (state == "update" || state == "error-update") screen->showUpdateAvailable("2026.12.1", state == "error-update");
    if (state == "ready") screen->onHelperInitialized();
    return screen;
}

QWidget* welcome(bool steps) {
    auto* screen = sized(new WelcomeScreen());
    if (steps) {
        screen->show();
        // The button is found by its visible text, so a changed label means no click; goToPage
        // then still asks for the page at index 1.
        for (auto* button : screen->findChildren<QPushButton*>())
            if (button->text() == "Get Started") button->click();
        screen->goToPage(1);
    }
    return screen;
}

// "signed-out" matches no branch and shows the screen as constructed.
QWidget* login(const QString& state) {
    auto* screen = sized(new LoginScreen());
    if (state == "session-expired") screen->showSessionExpiredMessage();
    const QUrl form("https://quillmere.example/login-form?callback_url=quillmere://auth&state=abc");
    if (state == "no-browser") screen->showBrowserUnavailable(form);
    if (state == "in-browser") screen->showSignInInBrowser(form);
    if (state == "backend") screen->setBackendSelectorVisible(true);
    return screen;
}

QWidget* modeSelection(bool resetOffered) {
    auto* screen = sized(new ModeSelectionScreen());
    screen->setResetOptionVisible(resetOffered);
    return screen;
}

}  // namespace

ScreenshotCases onboardingScreenshots() {
    ScreenshotCases cases;
    // Each name becomes a QString captured by value, because the makers run long after the loop
    // variable is gone. A new name here also needs its branch in the builder.
    for (const QString state :
         {"checking", "error", "error-group", "error-group-long-names", "update", "error-update", "ready"})
        cases.push_back(
            {"helper-initialization", state, [state] { return helperInitialization(state); }, kGlobeSettleMs});
    cases.push_back({"welcome", "hero", [] { return welcome(false); }, kGlobeSettleMs});
    cases.push_back({"welcome", "steps", [] { return welcome(true); }, kGlobeSettleMs});
    for (const QString state : {"signed-out", "session-expired", "in-browser", "no-browser", "backend"})
        cases.push_back({"login", state, [state] { return login(state); }, kGlobeSettleMs});
    cases.push_back({"mode-selection", "first", [] { return modeSelection(false); }, kGlobeSettleMs});
    cases.push_back({"mode-selection", "reset-offered", [] { return modeSelection(true); }, kGlobeSettleMs});
    return cases;
}
