/*
 * Checks when the scene model's setters emit their change signals and when they stay silent. Each
 * test connects a string log to the signals first, then calls setters and compares the log, so
 * both the number and the order of notifications count. The log must outlive the emissions,
 * because the connected lambdas write to it by reference.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "UI/Globe/GlobeRecords.h"
#include "UI/Globe/GlobeSceneModel.h"

namespace {

// The model's signals by name, in the order they came.
QStringList* recordSignals(GlobeSceneModel& model, QStringList& log) {
    // The inner lambda copies the name pointer, which stays valid because string literals live for
    // the whole program.
    const auto note = [&log](const char* name) { return [&log, name] { log << name; }; };
    QObject::connect(&model, &GlobeSceneModel::markersChanged, note("markers"));
    QObject::connect(&model, &GlobeSceneModel::arcsChanged, note("arcs"));
    QObject::connect(&model, &GlobeSceneModel::arcLooksChanged, note("looks"));
    QObject::connect(&model, &GlobeSceneModel::darkModeChanged, note("dark"));
    QObject::connect(&model, &GlobeSceneModel::orientationAnimatedChanged, note("animated"));
    QObject::connect(&model, &GlobeSceneModel::orientationChanged, note("orientation"));
    QObject::connect(&model, &GlobeSceneModel::horizontalFillChanged, note("fill"));
    QObject::connect(&model, &GlobeSceneModel::fieldOfViewChanged, note("fov"));
    QObject::connect(&model, &GlobeSceneModel::shownChanged, note("shown"));
    QObject::connect(&model, &GlobeSceneModel::revealsRoutesChanged, note("reveals"));
    return &log;
}

QVariantMap pin(double latitude) { return makeMarkerMap("a", latitude, 0, false, Qt::red, 26, 1); }

}  // namespace

TEST(GlobeSceneModelTest, EqualValuesAreDropped) {
    GlobeSceneModel model;
    QStringList log;
    recordSignals(model, log);
    // These are the values a fresh model already holds, so the test also pins the defaults: a
    // changed default would put its signal in the log.
    model.setHorizontalFill(1.15);
    model.setFieldOfView(60);
    model.setOrientation(0, 0, false);
    model.setDarkMode(false);
    model.setShown(false);
    model.setRevealsRoutes(true);
    model.setMarkers({});
    model.setArcs({});
    model.setArcLooks({});
    EXPECT_TRUE(log.isEmpty()) << log.join(",").toStdString();
}

TEST(GlobeSceneModelTest, ListsNotifyOnlyWhenAnElementChanged) {
    GlobeSceneModel model;
    QStringList log;
    recordSignals(model, log);
    model.setMarkers({pin(10), pin(20)});
    model.setMarkers({pin(10), pin(20)});
    model.setMarkers({pin(10), pin(21)});
    const QVariantMap look = makeArcLookMap({1, 0, 0}, {0, 1, 0}, 0.5, 0, 0);
    model.setArcLooks({{"route", look}});
    model.setArcLooks({{"route", look}});
    // Feeding the model its own list back must not count as a change either.
    model.setArcLooks(model.arcLooks());
    EXPECT_EQ(log, QStringList({"markers", "markers", "looks"}));
}

TEST(GlobeSceneModelTest, AnimatedFlagArrivesBeforeTheAngles) {
    GlobeSceneModel model;
    QStringList log;
    recordSignals(model, log);
    bool flagSeenWithAngles = false;
    QObject::connect(&model, &GlobeSceneModel::orientationChanged,
                     [&] { flagSeenWithAngles = model.orientationAnimated(); });
    model.setOrientation(0, 0, true);
    EXPECT_EQ(log, QStringList({"animated", "orientation"}));
    EXPECT_TRUE(flagSeenWithAngles);

    log.clear();
    model.setOrientation(10, -5, true);
    // 10 + 1e-14 is a different double from 10, so an exact comparison would emit again. The yaw
    // check below tolerates 4 units in the last place and this is about 6 away, so it also shows
    // that the old value was kept.
    model.setOrientation(10 + 1e-14, -5, true);
    EXPECT_EQ(log, QStringList({"orientation"}));
    EXPECT_DOUBLE_EQ(model.yaw(), 10);
    EXPECT_DOUBLE_EQ(model.pitch(), -5);
}
