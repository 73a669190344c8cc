#pragma once

#include <QPointer>
#include <QWidget>

class Globe3DWidget;

// Where a screen shows the globe. Every stage of the process shares one Globe3DWidget, which moves into
// whichever stage is shown: a globe costs its GL context, scene and textures once, however many screens
// stand on it. The stage's owner sets up its scene when the globe arrives.
class GlobeStage : public QWidget {
    Q_OBJECT

public:
    explicit GlobeStage(QWidget* parent = nullptr);

    // The shared globe while this stage holds it, else null.
    Globe3DWidget* globe() const;
    // The process's one globe, created on first use (again after the stage holding it was destroyed).
    static Globe3DWidget* sharedGlobe();
    // Rounds the globe's corners while this stage holds it, so a framed stage's border shows around it; 0 keeps
    // them square.
    void setCornerRadius(int radius);
    // The globe arrives here as a new one would: no places, routes or turn left from the stage it came from.
    void setShowsBareGlobe(bool bare) { bareGlobe = bare; }

signals:
    void globeArrived(Globe3DWidget* globe);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void roundGlobeCorners();

    int cornerRadius = 0;
    bool bareGlobe = false;
    static QPointer<Globe3DWidget> shared;
};
