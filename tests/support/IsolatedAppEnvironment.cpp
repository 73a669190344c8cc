/*
 * Redirects environment variables, the settings folder and the logger into one temporary
 * directory, and runs programs on behalf of tests. The constructor replaces the variables, creates
 * the folders, then switches the settings folder and starts the logger; the destructor stops the
 * logger before it puts the rest back. Variable changes pass through setEnvironment, which records
 * the earlier value in savedEnvironment, so those a test makes itself are undone too. As the
 * environment belongs to the whole process, objects whose lifetimes overlap must be destroyed in
 * the reverse order of their making.
 */
#include "IsolatedAppEnvironment.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <string>
#include <vector>

#include "Os/CommandRunner.h"
#include "Os/ElevatedStart.h"
#include "TestSettingsFolder.h"
#include "Utils/Logger.h"

IsolatedAppEnvironment::IsolatedAppEnvironment() {
    ensureCoreApplication();
    const QByteArray base = directory.path().toUtf8();
    setEnvironment("HOME", base + "/home");
    setEnvironment(Os::ElevatedStart::kElevatedHomeVariable, base + "/home");
    setEnvironment("XDG_DATA_HOME", base + "/data");
    setEnvironment("XDG_CONFIG_HOME", base + "/config");
    setEnvironment("TMPDIR", base + "/tmp");
    setEnvironment(Logger::kHelperLogDirectoryEnvironmentVariable, base + "/helper-logs");
    for (const char* folder : {"/home", "/data", "/config", "/tmp", "/helper-logs"}) {
        QDir().mkpath(directory.path() + QLatin1String(folder));
    }
    // An elevated step takes it as root's home only when nobody else may enter it.
    QFile::setPermissions(directory.path() + "/home",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    previousSettingsFolder = TestSettingsFolder::use(directory.path() + "/config");
    Logger::initialize(false);
}

IsolatedAppEnvironment::~IsolatedAppEnvironment() {
    Logger::shutdown();
    // Newest first, because a variable set twice has two entries: HOME going from /root to A to B
    // saves /root and then A, and only the reverse walk ends on /root.
    for (auto saved = savedEnvironment.crbegin(); saved != savedEnvironment.crend(); ++saved) {
        if (saved->second.isNull()) {
            qunsetenv(saved->first.constData());
        } else {
            qputenv(saved->first.constData(), saved->second);
        }
    }
    TestSettingsFolder::restore(previousSettingsFolder);
}

void IsolatedAppEnvironment::ensureCoreApplication() {
    // QCoreApplication keeps referring to argc and argv, so they are static and outlive this call.
    static int argc = 1;
    static char name[] = "quillmere-test";
    static char* argv[] = {name, nullptr};
    // A test that needs widgets makes its QApplication first; that one is kept.
    static QCoreApplication* application = [] {
        auto* created = QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
        // Also applied to an application the test made itself: AppDataLocation is built from the
        // organization and application names.
        QCoreApplication::setOrganizationName(QStringLiteral("Ombrel"));
        QCoreApplication::setApplicationName(QStringLiteral("Quillmere"));
        QCoreApplication::setApplicationVersion(QStringLiteral("1.2.3"));
        return created;
    }();
    (void)application;
}

void IsolatedAppEnvironment::setEnvironment(const char* name, const QByteArray& value) {
    // A null value records that the variable was not set, so the destructor removes it; one that
    // was set but empty is saved as a non-null empty value and comes back empty.
    savedEnvironment.append({QByteArray(name), qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray()});
    qputenv(name, value);
}

QString IsolatedAppEnvironment::root() const { return directory.path(); }

QString IsolatedAppEnvironment::appDataDirectory() const {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString IsolatedAppEnvironment::currentLog() const {
    QFile file(Logger::getCurrentLogFilePath());
    // A log that cannot be opened reads as empty, so countInLog gives 0 for it.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

int IsolatedAppEnvironment::countInLog(const QString& text) const { return currentLog().count(text); }

QString runForTest(const QStringList& argv) {
    std::vector<std::string> arguments;
    for (const QString& argument : argv) arguments.push_back(argument.toStdString());
    Os::CommandOptions options;
    options.maxOutputBytes = 64 * 1024 * 1024;
    const Os::CommandResult result = Os::CommandRunner::run(arguments, options);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value: the
    // failure is recorded and the caller still gets the output.
    EXPECT_TRUE(result.succeeded()) << argv.join(' ').toStdString() << ": " << result.describe() << "\n"
                                    << result.output;
    return QString::fromUtf8(result.output);
}
