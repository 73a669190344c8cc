/*
 * Hands one globe widget from stage to stage: the stage being shown takes it into its layout,
 * masks its corners and then tells its owner. Whether a stage holds the globe is read from the
 * widget's parent, so no stage has to be told when it loses it.
 */
#include "UI/Globe/GlobeStage.h"

#include <QPainterPath>
#include <QRegion>
#include <QVBoxLayout>

#include "UI/Globe/Globe3DWidget.h"
#include "UI/Globe/GlobeMapTexture.h"

QPointer<Globe3DWidget> GlobeStage::shared;

GlobeStage::GlobeStage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The shared globe is made at a stage's first show; its maps can be decoded well before.
    GlobeMapTexture::preload();
}

Globe3DWidget* GlobeStage::sharedGlobe() {
    if (!shared) shared = new Globe3DWidget;
    return shared;
}

Globe3DWidget* GlobeStage::globe() const { return shared && shared->parentWidget() == this ? shared.data() : nullptr; }

void GlobeStage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (globe()) return;
    Globe3DWidget* arriving = sharedGlobe();
    layout()->addWidget(arriving);
    // Moving a widget to another parent hides it, so it has to be shown again.
    arriving->show();
    if (bareGlobe) arriving->showBareGlobe();
    roundGlobeCorners();
    emit globeArrived(arriving);
}

void GlobeStage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    roundGlobeCorners();
}

void GlobeStage::setCornerRadius(int radius) {
    cornerRadius = radius;
    roundGlobeCorners();
}

void GlobeStage::roundGlobeCorners() {
    Globe3DWidget* held = globe();
    if (!held) return;
    // The mask travels with the globe, so a square stage has to clear the one left by a rounded
    // stage.
    if (cornerRadius <= 0 || width() <= 0 || height() <= 0) {
        held->clearMask();
        return;
    }
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    held->setMask(QRegion(outline.toFillPolygon().toPolygon()));
}
