#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <cstdio>

#include "support/PrivateSessionBus.h"
#include "support/ProgramHome.h"

// The main of a test process whose tests talk to their own session bus, which starts nothing on demand:
// Application is the Qt application object the tests need; address receives the bus's address.
template <typename Application>
int runTestsOnPrivateSessionBus(int argc, char** argv, QString& address) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    PrivateSessionBus bus(PrivateSessionBus::Services::None);
    if (bus.address.isEmpty()) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    address = bus.address;
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());
    const ProgramHome programHome;
    Application application(argc, argv);
    return RUN_ALL_TESTS();
}
