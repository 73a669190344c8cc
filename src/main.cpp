#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Analytics/AnalyticsStartup.h"
#include "Analytics/QuillmereAnalyticsManager.h"
#include "ISession.h"
#include "InternalCommands.h"
#include "MainApp.h"
#include "Os/BrokenPipeSignal.h"
#include "Os/ElevatedStart.h"
#include "Os/LargeAllocations.h"
#include "Os/StopSignalWatcher.h"
#include "Platform/WebBrowserLauncher.h"
#include "Update/ProductVersion.h"
#include "Update/UpdateTrialStart.h"
#include "Utils/CrashHandler.h"
#include "Utils/DeploymentSettings.h"
#include "Utils/EventLoopStallProbe.h"
#include "Utils/Logger.h"

namespace {

#ifndef QUILLMERE_GIT_HASH
#define QUILLMERE_GIT_HASH "0000000"
#endif

void logInfo(const QString& message) { Logger::info(message, QStringLiteral("main"), 0); }

bool loadTranslation(QTranslator& translator, const QString& folder, const QString& name) {
    return translator.load(":/translations/" + name) || translator.load(name, folder);
}

void installTranslators(QTranslator& application, QTranslator& qt) {
    const QLocale locale = QLocale::system();
    const QString localeName = locale.name();
    const QString language = localeName.section('_', 0, 0);
    const QString folder = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/translations");
    logInfo(QStringLiteral("Looking for translations in: %1").arg(folder));
    QString resolved = localeName;
    if (language == "zh") {
        resolved = locale.script() == QLocale::TraditionalHanScript ? "zh_TW" : "zh_CN";
        logInfo(QStringLiteral("Chinese locale detected (system: %1), resolved to: %2").arg(localeName, resolved));
    }
    bool loaded = loadTranslation(application, folder, "quillmere_" + resolved);
    if (!loaded && localeName != resolved) loaded = loadTranslation(application, folder, "quillmere_" + localeName);
    if (!loaded && !language.isEmpty()) loaded = loadTranslation(application, folder, "quillmere_" + language);
    if (loaded) {
        QCoreApplication::installTranslator(&application);
        logInfo(QStringLiteral("Translation loaded for locale: %1").arg(localeName));
    } else {
        logInfo(QStringLiteral("No translation found for locale: %1, using English").arg(localeName));
    }
    if (qt.load("qt_" + localeName, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(&qt);
    }
}

// The crash lines go to the log, so the handler goes first.
void endLogging() {
    CrashHandler::cleanup();
    Logger::shutdown();
}

}  // namespace

int main(int argc, char** argv) {
    // Warnings go to the console, which may be piped into a reader that has gone: a failed write, not the end of the
    // program and its tunnels.
    if (!Os::BrokenPipeSignal::ignore()) std::fputs("Quillmere: cannot ignore SIGPIPE\n", stderr);
    // A failure only leaves freed large blocks resident.
    Os::LargeAllocations::returnWhenFreed();
    // Root started for another user (pkexec) runs only the first install, before Qt or any other library reads
    // the caller's arguments or environment: the desktop program is no program of root's otherwise.
    if (Os::ElevatedStart::forAnotherUser()) {
        if (!InternalCommands::isInstallService({argv + 1, argv + argc})) {
            std::fputs("Quillmere: as root for another user, only --install-service [--repair] is run\n", stderr);
            return EXIT_FAILURE;
        }
        Os::ElevatedStart::clearCallersEnvironment();
    }
    QCoreApplication::setOrganizationName("Ombrel");
    QCoreApplication::setOrganizationDomain("quillmere.app");
    QCoreApplication::setApplicationName("Quillmere");
    QCoreApplication::setApplicationVersion(QString::fromLatin1(productVersion()));
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    Logger::initialize(false);
    CrashHandler::initialize();
    logInfo(QStringLiteral("Quillmere is starting up... Version: %1 (%2)")
                .arg(QCoreApplication::applicationVersion(), QUILLMERE_GIT_HASH));

    QStringList arguments;
    for (int index = 1; index < argc; ++index) arguments << QString::fromLocal8Bit(argv[index]);
    // Arguments may be sign-in links; their values stay out of the log.
    Logger::debug(QStringLiteral("Arguments: %1").arg(arguments.size()), QStringLiteral("main"), 0);
    const auto commands = InternalCommands::Environment::system();
    if (const auto exitCode = InternalCommands::run(arguments, commands)) {
        endLogging();
        return *exitCode;
    }
    InternalCommands::removeFormerProgram(commands);

    // A version the updater just put in place counts its starts; one that failed too often goes back.
    UpdateTrialStart updateTrial(QCoreApplication::applicationVersion());
    auto application = std::make_unique<QTranslator>();
    auto qtTranslator = std::make_unique<QTranslator>();
    auto mainApp = std::make_unique<MainApp>(argc, argv, nullptr, [&updateTrial] {
        if (!updateTrial.mustEndForRollBack()) return;
        endLogging();
        std::exit(0);
    });
    installTranslators(*application, *qtTranslator);
    // The window's web links and the folders it opens open as the sign-in form does, their programs' output off
    // this terminal.
    WebBrowserLauncher browser;
    browser.handleDesktopLinks();
    auto& analytics = Quillmere::Analytics::QuillmereAnalyticsManager::instance();
    ISession* session = mainApp->getSession();
    // Once the window exists: its sign-in screen's back end decides the analytics environment.
    QObject::connect(mainApp.get(), &MainApp::userInterfaceReady, mainApp.get(),
                     [&analytics, session, app = mainApp.get()](const QString& loginBackendSelection) {
                         Quillmere::Analytics::startAnalytics(
                             analytics, DeploymentSettings::instance(), loginBackendSelection,
                             session && session->isLoggedIn() ? session->getUserId() : QString(),
                             Quillmere::Analytics::operationModeOfDevice(app->getOperationMode()));
                     });
    if (session) {
        QObject::connect(session, &ISession::loginStatusChanged, &analytics, [&analytics, session](bool signedIn) {
            Quillmere::Analytics::applySignInState(analytics, signedIn, session->getUserId());
        });
    }

    QObject::connect(mainApp.get(), &MainApp::firstScreenReached, mainApp.get(),
                     [&updateTrial] { updateTrial.reachedFirstScreen(); });

    // A session's end (SIGTERM) or Ctrl-C quits through the event loop, so that the tunnels come down.
    Os::StopSignalWatcher stopSignals;
    stopSignals.start([](int) { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); });

    auto stallProbe = EventLoopStallProbe::startFromEnvironment();
    logInfo("Handing control to MainApp");
    const int exitCode = mainApp->run();
    stallProbe.reset();
    analytics.shutdown();
    logInfo(QStringLiteral("Application exiting with code: %1").arg(exitCode));
    endLogging();
    mainApp.reset();
    return exitCode;
}
