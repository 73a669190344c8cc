#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "QStringPrinting.h"

// Gives one test a private home: data, configuration, temporary and log folders under a fresh temporary
// directory, the program's organization and application names, and a started logger whose current file
// the test can read back. The previous environment is restored on destruction.
class IsolatedAppEnvironment {
public:
    IsolatedAppEnvironment();
    ~IsolatedAppEnvironment();
    IsolatedAppEnvironment(const IsolatedAppEnvironment&) = delete;
    IsolatedAppEnvironment& operator=(const IsolatedAppEnvironment&) = delete;

    QString root() const;
    // What the program's data getters answer (AppDataLocation).
    QString appDataDirectory() const;
    QString currentLog() const;
    int countInLog(const QString& text) const;

    // Sets a variable for the rest of the test; restored with the others.
    void setEnvironment(const char* name, const QByteArray& value);

    // The one application object of the test process, made on first use.
    static void ensureCoreApplication();

private:
    QTemporaryDir directory;
    QList<QPair<QByteArray, QByteArray>> savedEnvironment;
    QString previousSettingsFolder;
};

// Runs a program from the test and returns its output; fails the test when it does not exit with 0.
QString runForTest(const QStringList& argv);
