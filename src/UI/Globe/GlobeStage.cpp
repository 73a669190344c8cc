#include "UI/Globe/GlobeStage.h"

#include <QVBoxLayout>

#include "UI/Globe/Globe3DWidget.h"

QPointer<Globe3DWidget> GlobeStage::shared;

GlobeStage::GlobeStage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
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
    arriving->show();
    emit globeArrived(arriving);
}
