#pragma once

#include <QColor>
#include <QSize>
#include <QString>
#include <QWidget>

class GlobeStage;
class QLabel;
class QVBoxLayout;

// What the onboarding screens share: the globe as a living background, a transparent overlay above it
// that centres the screen's card, and the colours both take from the theme.
class OnboardingFrame : public QWidget {
    Q_OBJECT

public:
    // The rounding of the sign-in and mode cards' frames.
    static constexpr int kCardCornerRadius = 16;

    struct Look {
        // Name the globe's stage and the overlay for style sheets; empty leaves them unnamed.
        QString stageName;
        QString overlayName;
        int minimumHeight = 0;
        // How far the globe and the overlay stand in from the frame's edge, so a border drawn there shows.
        int inset = 0;
        // The globe's corners follow a frame rounded by this much; 0 for a square one.
        int cornerRadius = 0;
        // A bare area has no background of its own and its overlay takes the clicks the globe would get; the least
        // height then holds for the globe.
        bool bare = false;
    };

    explicit OnboardingFrame(const Look& look, QWidget* parent = nullptr);

    GlobeStage* stage() const { return globeStage; }
    QWidget* overlay() const { return overlayWidget; }
    // The overlay's layout, which centres what is added to it.
    QVBoxLayout* overlayLayout() const { return overlayBox; }
    // At least the frame's least height, and never less than the card on the overlay needs.
    QSize minimumSizeHint() const override;

private:
    int leastHeight;
    GlobeStage* globeStage;
    QWidget* overlayWidget;
    QVBoxLayout* overlayBox;
};

namespace Onboarding {

// How the screen appears when shown as a window of its own: a titled dialog of these sizes; as a page of the
// window's stack these take no effect.
void setWindowSettings(QWidget* screen, const QString& title, QSize minimum, QSize initial);
// Puts the screen in the middle of the primary screen.
void centreOnPrimaryScreen(QWidget* screen);

// A plain label in one colour on whatever lies beneath it; nothing for a null label.
void setLabelColor(QLabel* label, const QColor& color);
// The screen's one child, "mainContainer", filling it; its layout is returned for the screen's content.
QVBoxLayout* makeScreenContainer(QWidget* screen, int margin, int spacing);
// The sheet of a screen's outer container: the theme's background, square corners.
QString containerStyleSheet();
// A label in DM Sans at the point size and weight, centred, wrapping when asked.
QLabel* makeLabel(const QString& text, double pointSize, int weight, bool wordWrap, QWidget* parent);
// "Version: <version> (<revision>)" of this build.
QString versionText();

}  // namespace Onboarding
