/*
 * Makes a temporary home and points the XDG configuration, cache and data variables and the test
 * settings into it; without that folder the program ends with status 1 before any test runs.
 */
#include "ProgramHome.h"

#include <QDir>
#include <cstdio>
#include <cstdlib>

#include "TestSettingsFolder.h"

ProgramHome::ProgramHome() : folder(QDir::tempPath() + "/quillmere-test-home-XXXXXX") {
    if (!folder.isValid()) {
        std::fprintf(stderr, "no home folder for the test program: %s\n", qPrintable(folder.errorString()));
        std::exit(1);
    }
    const QString path = folder.path();
    qputenv("XDG_CONFIG_HOME", (path + "/config").toUtf8());
    qputenv("XDG_CACHE_HOME", (path + "/cache").toUtf8());
    qputenv("XDG_DATA_HOME", (path + "/data").toUtf8());
    TestSettingsFolder::use(path + "/config");
}
