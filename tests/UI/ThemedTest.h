#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "UI/Theme/ThemeManager.h"

// A fixture whose widgets are made in one theme: the theme is set before the fixture's own members are made, and
// the earlier theme's change notice is delivered before them too.
template <int Mode>
class ThemedTest : public testing::Test {
protected:
    ThemedTest() {
        ThemeManager::instance()->setThemeMode(Mode);
        QCoreApplication::processEvents();
    }
};
