#pragma once

#include <QColor>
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
    // overlayName and stageName name the overlay and the globe's stage for style sheets; empty leaves them
    // unnamed.
    OnboardingFrame(const QString& stageName, const QString& overlayName, int minimumHeight, QWidget* parent = nullptr);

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
