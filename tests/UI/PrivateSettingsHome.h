#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <memory>

// The cases of one widget test program share a settings store of their own, never the person's: the theme and the
// screens' choices are saved there. Each case still sets the values it reads.
class PrivateSettingsHome : public testing::Environment {
public:
    void SetUp() override {
        QStandardPaths::setTestModeEnabled(true);
        folder = std::make_unique<QTemporaryDir>();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder->path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder->path());
        QCoreApplication::setOrganizationName("QuillmereTest");
    }
    void TearDown() override { folder.reset(); }

private:
    std::unique_ptr<QTemporaryDir> folder;
};

// Registered once per program, whichever of its files include this.
inline testing::Environment* const privateSettingsHome = testing::AddGlobalTestEnvironment(new PrivateSettingsHome);
