/*
 * Stages the device settings screen and the website rules editor with made-up settings. The
 * settings function fills a screen from a SampleSource for the client or the server mode, and the
 * other device builders change that screen for their own case. Two of them scroll to a certain
 * place and post that step to the event loop, because the scroll range is right only after the
 * layout has run.
 */
#include "SettingsScreenshots.h"

#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "UI/HelperInstallNotice.h"
#include "UI/Settings/DeviceSettingsScreen.h"
#include "UI/Settings/DomainSelectionScreen.h"
#include "UI/Settings/IDeviceSettingsSource.h"

namespace {

// Answers the screen's questions with fixed values for a signed-in user; only the operation mode
// differs between instances.
class SampleSource : public IDeviceSettingsSource {
public:
    explicit SampleSource(QString mode) : mode(std::move(mode)) {}
    QString operationMode() const override { return mode; }
    QString deviceName() const override { return QStringLiteral("Studio-PC"); }
    QString deviceLocation() const override { return QStringLiteral("Lisbon, PT"); }
    std::optional<QString> userDisplayName() const override { return QStringLiteral("ana@example.com"); }
    bool isLoggedIn() const override { return true; }
    // Reports success at once without opening anything.
    void openAccountManagement(std::function<void(bool, const QString&)> done) override { done(true, {}); }

private:
    QString mode;
};

// The screen reads its source only while it is filled, so one sample per mode lives for the program.
DeviceSettingsScreen* settings(const QString& mode, bool hasServerConfiguration) {
    static SampleSource client(QStringLiteral("client"));
    static SampleSource server(QStringLiteral("server"));
    auto* screen = new DeviceSettingsScreen();
    // Every mode other than server gets the client source. The screen is given a pointer, which
    // stays valid because the sources are static.
    screen->setSettingsSource(mode == QLatin1String("server") ? &server : &client);
    // Fills the screen from its source, so the source has to be set before this.
    screen->updateFromMainApp();
    screen->updateDomainRulesSummary(true, 2);
    screen->setHasServerConfiguration(hasServerConfiguration);
    // On in server mode only; sleepRefused builds on that.
    screen->setPreventSleepEnabled(mode == QLatin1String("server"));
    screen->setUpdateAvailable(true, QStringLiteral("2.4.0"));
    return screen;
}

QWidget* developerSection() {
    DeviceSettingsScreen* screen = settings(QStringLiteral("client"), false);
    // Found by object name, which has to stay the same as in the settings screen, since the
    // presses below use the label unchecked.
    auto* version = screen->findChild<QLabel*>("deviceSettingsVersionLabel");
    // Five presses on the version open the developer section. Only press events are sent, with no
    // release between them.
    for (int press = 0; press < 5; ++press) QTest::mousePress(version, Qt::LeftButton);
    // The size is set before the queued step runs, so the scroll range belongs to the final
    // height.
    screen->resize(460, 900);
    // Scrolled to the developer switches once the screen has laid itself out.
    QMetaObject::invokeMethod(
        screen,
        [screen] {
            // Reading the maximum here, after the layout, is what makes the scroll reach the end
            // of the content.
            if (auto* area = screen->findChild<QScrollArea*>())
                area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        },
        Qt::QueuedConnection);
    return screen;
}

// Under the version, while this start could not update the helper; scrolled to the version.
QWidget* helperOlder() {
    DeviceSettingsScreen* screen = settings(QStringLiteral("client"), true);
    screen->setHelperNotUpdated(HelperInstallNotice::forSettings(MainApp::HelperInstallOutcome::CouldNotAsk));
    screen->resize(460, 900);
    QMetaObject::invokeMethod(
        screen,
        [screen] {
            // Scrolls no further than needed to bring the notice into view, unlike the jump to the
            // end in developerSection.
            if (auto* area = screen->findChild<QScrollArea*>())
                area->ensureWidgetVisible(screen->findChild<QLabel*>("settingsHelperNotUpdated"));
        },
        Qt::QueuedConnection);
    return screen;
}

QWidget* websiteRules(bool allowAll) {
    auto* screen = new DomainSelectionScreen();
    // Replaces all window flags set so far with those of an ordinary window.
    screen->setWindowFlags(Qt::Window);
    // The second value is the opposite of the default, so the rules go against it: with everything
    // allowed they hold false, otherwise true. The third value and the mixed-case name vary to
    // show both looks in one list.
    screen->setRules({{QStringLiteral("news.example.com"), !allowAll, true},
                      {QStringLiteral("Shop.Example"), !allowAll, false},
                      {QStringLiteral("video.example.org"), !allowAll, true}});
    screen->setAllowAllByDefault(allowAll);
    return screen;
}

// Hands the same screen back, so a builder can size it within its return statement.
QWidget* tall(DeviceSettingsScreen* screen) {
    screen->resize(460, 900);
    return screen;
}

// Prevent Sleep on, and the system's lock not taken.
QWidget* sleepRefused() {
    DeviceSettingsScreen* screen = settings(QStringLiteral("server"), true);
    // Comes after settings has switched Prevent Sleep on, so the refusal is shown beside a switch
    // that is on.
    screen->setPreventSleepRefused(true);
    return tall(screen);
}

}  // namespace

ScreenshotCases settingsScreenshots() {
    return {
        {"device-settings", "client", [] { return tall(settings(QStringLiteral("client"), true)); }},
        {"device-settings", "server", [] { return tall(settings(QStringLiteral("server"), true)); }},
        {"device-settings", "developer", developerSection},
        {"device-settings", "helper-older", helperOlder},
        {"device-settings", "sleep-refused", sleepRefused},
        {"website-rules", "allow-all", [] { return websiteRules(true); }},
        {"website-rules", "block-all", [] { return websiteRules(false); }},
    };
}
