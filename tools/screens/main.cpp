// Renders every screen and widget that exists in the requested themes:
//   quillmere-screens --out DIR --theme light --theme dark   writes DIR/<screen>-<state>-<theme>.png
//   quillmere-screens --list                                   prints the <screen>-<state> names
//   quillmere-screens --only login --only mode-selection ...   renders only the names that begin so
// It fails when a picture could not be written or shows (nearly) one colour.
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "DeviceListScreenshots.h"
#include "GlobeScreenshots.h"
#include "OnboardingScreenshots.h"
#include "ProgramScreenshots.h"
#include "ScreenshotCase.h"
#include "ServerDetailsScreenshots.h"
#include "ServerScreenshots.h"
#include "SettingsScreenshots.h"
#include "SupportScreenshots.h"
#include "UI/Theme/ApplicationFonts.h"
#include "UI/Theme/ThemeManager.h"
#include "UpdateScreenshots.h"
#include "WidgetScreenshots.h"

namespace {

// A picture whose pixels are all within this distance of its first pixel counts as blank.
constexpr int kBlankTolerance = 8;
// A count over the whole picture, whatever its size: 49 differing pixels still leave it blank, 50
// do not.
constexpr int kMinimumDifferentPixels = 50;

// The order of the areas here is the order both of --list and of rendering.
ScreenshotCases allCases() {
    ScreenshotCases cases;
    // The braces form an initializer_list, so every function in it must return the same type. Its
    // elements are const, which is why insert copies the cases.
    for (auto&& area : {
             widgetScreenshots(),
             onboardingScreenshots(),
             globeScreenshots(),
             serverDetailsScreenshots(),
             updateScreenshots(),
             settingsScreenshots(),
             deviceListScreenshots(),
             serverScreenshots(),
             programScreenshots(),
             supportScreenshots(),
         })
        cases.insert(cases.end(), area.begin(), area.end());
    return cases;
}

// A null image counts as blank, which covers a failed grab as well as a file that cannot be read
// back.
bool isBlank(const QImage& image) {
    if (image.isNull()) return true;
    const QImage pixels = image.convertToFormat(QImage::Format_ARGB32);
    const QRgb first = pixels.pixel(0, 0);
    int different = 0;
    for (int y = 0; y < pixels.height(); ++y) {
        for (int x = 0; x < pixels.width(); ++x) {
            const QRgb p = pixels.pixel(x, y);
            // One channel is enough to make a pixel differ, and alpha is ignored. With a first red
            // of 240, a red of 248 still matches and 249 counts.
            if (std::abs(qRed(p) - qRed(first)) > kBlankTolerance ||
                std::abs(qGreen(p) - qGreen(first)) > kBlankTolerance ||
                std::abs(qBlue(p) - qBlue(first)) > kBlankTolerance)
                ++different;
        }
    }
    return different < kMinimumDifferentPixels;
}

// Expects a widget that is already shown and settled. The screen grab replaces the first image
// only when that one is blank, and may be blank itself, so the caller checks again.
QImage capture(QWidget* widget) {
    QImage image = widget->grab().toImage();
    // GL content that the widget itself cannot grab comes from the screen.
    if (isBlank(image) && widget->windowHandle() && widget->screen())
        image = widget->screen()->grabWindow(widget->winId()).toImage();
    return image;
}

bool render(const ScreenshotCase& each, const QString& theme, const QDir& out) {
    // The three-argument arg() fills all places in one pass, so a percent sign in a screen or
    // state name is not taken for a placeholder.
    const QString name = QStringLiteral("%1-%2-%3.png").arg(each.screen, each.state, theme);
    // Built anew for each theme and destroyed on every return path, so no widget carries state
    // into the next picture.
    std::unique_ptr<QWidget> widget(each.make());
    widget->show();
    // qWait keeps the event loop running, so layout, painting and timers go on; a plain sleep
    // would stop them.
    QTest::qWait(each.settleMs);
    const QImage image = capture(widget.get());
    const QString path = out.filePath(name);
    if (!image.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    // Checks the file as read back from disk, not the image in memory. A blank picture is reported
    // but stays in the folder.
    if (isBlank(QImage(path))) {
        std::fprintf(stderr, "blank picture: %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

}  // namespace

// Ends with 0 when every picture succeeded, 1 when the folder or a picture failed and 2 for an
// unknown theme.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QCoreApplication::setOrganizationName("Ombrel");
    QCoreApplication::setApplicationName("QuillmereScreens");
    // A sample version for the screens that show it; one below the update the dialogs offer.
    QCoreApplication::setApplicationVersion("1.3.0");
    QCommandLineParser parser;
    parser.addOption({"out", "Folder for the pictures.", "dir", "screens"});
    parser.addOption({"theme", "light or dark; may be given more than once.", "theme"});
    parser.addOption({"list", "Print the <screen>-<state> names and end."});
    parser.addOption({"only",
                      "Render only the <screen>-<state> names that begin with this; may be given more than "
                      "once.",
                      "prefix"});
    parser.addHelpOption();
    parser.process(application);

    const ScreenshotCases cases = allCases();
    // Ends before any folder is created, and --only does not narrow the list.
    if (parser.isSet("list")) {
        for (const auto& each : cases) std::printf("%s-%s\n", qPrintable(each.screen), qPrintable(each.state));
        return 0;
    }
    QStringList themes = parser.values("theme");
    if (themes.isEmpty()) themes = {"light", "dark"};
    const QDir out(parser.value("out"));
    // mkpath also creates missing parents and succeeds when the folder already exists.
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(out.path()));
        return 1;
    }
    loadApplicationFonts();
    bool allWritten = true;
    for (const QString& theme : themes) {
        if (theme != "light" && theme != "dark") {
            std::fprintf(stderr, "unknown theme %s\n", qPrintable(theme));
            return 2;
        }
        ThemeManager::instance()->setThemeMode(theme == "dark" ? ThemeManager::Dark : ThemeManager::Light);
        // Delivers events queued by the theme switch before the first widget of this theme is
        // built.
        QCoreApplication::processEvents();
        for (const auto& each : cases) {
            const QString name = each.screen + QLatin1Char('-') + each.state;
            // Several prefixes widen the choice, as one match is enough. They are compared with
            // the name without its theme, as --list prints it.
            const QStringList only = parser.values("only");
            if (!only.isEmpty() &&
                std::none_of(only.begin(), only.end(), [&](const QString& prefix) { return name.startsWith(prefix); }))
                continue;
            // render stands left of && so that it still runs after an earlier failure; the other
            // way round, the first failure would skip all later pictures.
            allWritten = render(each, theme, out) && allWritten;
        }
    }
    return allWritten ? 0 : 1;
}
