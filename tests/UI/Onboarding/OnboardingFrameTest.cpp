// What the welcome, sign-in and mode screens share: each stands as a titled dialog in the middle of the screen,
// shows the globe in its frame (inset inside the sign-in and mode screens' rounded border, edge to edge on the
// welcome screen), and always shows the plain globe, whatever screen held it before.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <functional>
#include <memory>

#include "IsolatedAppEnvironment.h"
#include "UI/Globe/Globe3DWidget.h"
#include "UI/Globe/GlobeSceneModel.h"
#include "UI/Globe/GlobeStage.h"
#include "UI/Onboarding/LoginScreen.h"
#include "UI/Onboarding/ModeSelectionScreen.h"
#include "UI/Onboarding/WelcomeScreen.h"

namespace {

struct OnboardingPage {
    const char* name;
    std::function<std::unique_ptr<QWidget>()> make;
    const char* title;
    QSize minimum;
    QSize initial;
    // Between the frame's edge and the globe.
    int inset;
    // The globe's corners follow the rounded frame.
    bool rounded;
};

const OnboardingPage kPages[] = {
    {"welcome", [] { return std::make_unique<WelcomeScreen>(); }, "Quillmere", {450, 520}, {660, 560}, 0, false},
    {"sign-in", [] { return std::make_unique<LoginScreen>(); }, "Quillmere - Sign In", {400, 520}, {440, 560}, 1,
     true},
    {"mode", [] { return std::make_unique<ModeSelectionScreen>(); }, "Quillmere - Choose Mode", {520, 440},
     {560, 480}, 1, true},
};

class OnboardingFrameTest : public testing::Test {
protected:
    static GlobeStage* stageOf(QWidget& screen) { return screen.findChild<GlobeStage*>(); }
    static void showAndWait(QWidget& widget) {
        widget.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
        QCoreApplication::processEvents();
    }

    IsolatedAppEnvironment environment;
};

TEST_F(OnboardingFrameTest, EachScreenIsATitledDialogCentredOnThePrimaryScreen) {
    const QRect area = QGuiApplication::primaryScreen()->geometry();
    for (const OnboardingPage& page : kPages) {
        SCOPED_TRACE(page.name);
        const auto screen = page.make();
        EXPECT_EQ(screen->windowTitle(), page.title);
        EXPECT_EQ(screen->minimumSize(), page.minimum);
        EXPECT_EQ(screen->size(), page.initial);
        EXPECT_EQ(screen->windowType(), Qt::Dialog);
        EXPECT_TRUE(screen->windowFlags().testFlag(Qt::WindowTitleHint));
        EXPECT_TRUE(screen->windowFlags().testFlag(Qt::CustomizeWindowHint));
        EXPECT_EQ(screen->pos(),
                  QPoint(area.width() / 2 - page.initial.width() / 2, area.height() / 2 - page.initial.height() / 2));
    }
}

// The sign-in and mode screens' border is drawn on the frame's edge: the globe and the card stand 1 px inside it and
// the globe's corners are cut to the frame's rounding, so the whole rounded border shows.
TEST_F(OnboardingFrameTest, TheGlobeAndTheCardFillTheFrameInsideItsBorder) {
    for (const OnboardingPage& page : kPages) {
        SCOPED_TRACE(page.name);
        const auto screen = page.make();
        showAndWait(*screen);
        GlobeStage* stage = stageOf(*screen);
        ASSERT_NE(stage, nullptr);
        QWidget* frame = stage->parentWidget();
        QWidget* overlay = nullptr;
        for (QWidget* child : frame->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (child != stage) overlay = child;
        ASSERT_NE(overlay, nullptr);
        const QRect inside = frame->rect().adjusted(page.inset, page.inset, -page.inset, -page.inset);
        EXPECT_EQ(stage->geometry(), inside);
        EXPECT_EQ(overlay->geometry(), inside);
        EXPECT_GT(frame->children().indexOf(overlay), frame->children().indexOf(stage)) << "the card lies on top";

        Globe3DWidget* globe = stage->globe();
        ASSERT_NE(globe, nullptr);
        const QRegion shape = globe->mask();
        if (!page.rounded) {
            EXPECT_TRUE(shape.isEmpty()) << "square corners";
            continue;
        }
        const QRect whole = globe->rect();
        for (const QPoint corner : {whole.topLeft(), whole.topRight(), whole.bottomLeft(), whole.bottomRight()})
            EXPECT_FALSE(shape.contains(corner)) << corner.x() << "," << corner.y();
        for (const QPoint edge : {QPoint(0, whole.height() / 2), QPoint(whole.width() / 2, 0), whole.center()})
            EXPECT_TRUE(shape.contains(edge)) << edge.x() << "," << edge.y();
    }
}

// The device list leaves its places, route and turn on the one globe; a server its clients. An onboarding screen
// shows none of them.
TEST_F(OnboardingFrameTest, TheGlobeArrivesInEveryScreenAsANewGlobe) {
    const struct {
        const char* name;
        std::function<void(Globe3DWidget&)> leave;
    } before[] = {
        {"a client's route",
         [](Globe3DWidget& globe) {
             globe.addLocation({-74.0, 40.7, "You", Qt::blue, 0, false});
             globe.addLocation({13.4, 52.5, "Home", Qt::green, 1, true});
             globe.setRouteState(0);
             globe.frameClientScene(false);
         }},
        {"a server's clients",
         [](Globe3DWidget& globe) {
             globe.setServerScene({52.5, 13.4, true}, {{"a", 40.7, -74.0, true, 10, 10}}, {});
             globe.setOrientation(80, 40, false);
         }},
    };
    for (const OnboardingPage& page : kPages) {
        for (const auto& earlier : before) {
            SCOPED_TRACE(std::string(page.name) + " after " + earlier.name);
            GlobeStage elsewhere;
            elsewhere.resize(600, 400);
            showAndWait(elsewhere);
            Globe3DWidget* globe = elsewhere.globe();
            ASSERT_NE(globe, nullptr);
            earlier.leave(*globe);
            QCoreApplication::processEvents();
            GlobeSceneModel* model = globe->sceneModel();
            ASSERT_FALSE(model->markers().isEmpty());
            ASSERT_NE(model->yaw(), 0);
            elsewhere.hide();

            const auto screen = page.make();
            showAndWait(*screen);
            ASSERT_EQ(stageOf(*screen)->globe(), globe) << "the same globe moved in";
            EXPECT_TRUE(model->markers().isEmpty());
            EXPECT_TRUE(model->arcs().isEmpty());
            EXPECT_EQ(model->yaw(), 0);
            EXPECT_EQ(model->pitch(), 0);
            EXPECT_EQ(model->horizontalFill(), GlobeSceneModel::kDefaultHorizontalFill);
            // Left in client mode: a click on the plain globe picks nothing.
            EXPECT_EQ(globe->clientAt(globe->rect().center()), "");
        }
    }
}

}  // namespace
