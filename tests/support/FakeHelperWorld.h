#pragma once

#include <memory>

#include "FakeHelperWrapper.h"
#include "MainAppEnvironment.h"
#include "Signalling/FakeLinkClock.h"
#include "support/FixedSession.h"

namespace QuillmereTest {

// A program's world with the fake helper, installed and current, a session fixed signed in or out, and nothing
// that leaves the process: no elevation, no browser, no windows of its own, link timers on a clock that stands
// still. wrapper, when given, is pointed at the fake helper once the program makes it.
inline MainAppEnvironment fakeHelperWorld(bool signedIn, FakeHelperWrapper** wrapper = nullptr) {
    MainAppEnvironment world;
    world.makeWrapper = [wrapper](auto store, auto addresses) {
        auto made = std::make_unique<FakeHelperWrapper>(store, addresses);
        if (wrapper) *wrapper = made.get();
        return made;
    };
    world.makeSession = [signedIn](QObject*) -> ISession* { return new FixedSession(signedIn); };
    world.now = [] { return MainAppEnvironment::Clock::now(); };
    world.sleep = [](std::chrono::milliseconds) {};
    world.helperPath = "/opt/program/QuillmereHelper";
    world.needsServiceUpdate = [](const std::string&) { return false; };
    world.runElevated = [](const std::vector<std::string>&, int*, long long) { return false; };
    world.reinstallService = [](const std::string&, bool*) { return true; };
    world.openBrowser = [](const QUrl&) { return true; };
    world.withUserInterface = false;
    world.timerClock = std::make_shared<FakeLinkClock>();
    return world;
}

}  // namespace QuillmereTest
